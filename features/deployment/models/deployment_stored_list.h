#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "features/deployment/models/deployment_server.h"

namespace zelk {

// The key of the secure store under which the server list is kept.
inline constexpr char kDeploymentsStorageKey[] = "zelk_self_hosted_deployments_v1";

// Reads the stored list (a JSON array of server objects) and repairs what an
// interrupted operation or an earlier format left behind. Throws FormatError
// when the text or any record cannot be read; the list is read as a whole.
std::vector<DeploymentServer> readStoredDeploymentServers(std::string_view text);
// The compact JSON text of the list, in order.
std::string writeStoredDeploymentServers(const std::vector<DeploymentServer>& servers);

// One record's part of the stored text in three pieces: everything before the
// value of its "log", that value, and everything after it. A new log line
// re-encodes only the middle piece, and a changed record only its own pieces;
// the list's text is every record's pieces joined, byte for byte what
// writeStoredDeploymentServers gives.
struct DeploymentStoredRecord {
  std::string beforeLog;
  std::string log;
  std::string afterLog;
};
DeploymentStoredRecord encodeStoredDeploymentRecord(const DeploymentServer& server);
// The stored value of a log text (a JSON string).
std::string encodeStoredDeploymentLog(const QString& log);
// The list's text from its records' pieces; `replacement`, when given, stands
// in for the record at `replaced`.
std::string joinStoredDeploymentRecords(const std::vector<DeploymentStoredRecord>& records,
                                        std::size_t replaced = std::size_t(-1),
                                        const DeploymentStoredRecord* replacement = nullptr);

// The repairs of one stored server object, applied by readStoredDeploymentServers.
DeploymentServer repairStoredDeploymentServer(const nlohmann::ordered_json& stored);

}  // namespace zelk
