#pragma once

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

// The repairs of one stored server object, applied by readStoredDeploymentServers.
DeploymentServer repairStoredDeploymentServer(const nlohmann::ordered_json& stored);

}  // namespace zelk
