#include "features/deployment/models/deployment_stored_list.h"

#include "core/i18n/app_i18n.h"
#include "core/text/format_error.h"
#include "core/text/json_depth.h"

namespace zelk {

using Json = nlohmann::ordered_json;

DeploymentServer repairStoredDeploymentServer(const Json& stored) {
  DeploymentServer server = DeploymentServer::fromJson(stored);
  if (!server.pendingDeletionId.isEmpty() && server.deletionStatus == QLatin1String("deleting")) {
    server.deletionStatus = QStringLiteral("failed");
    server.lastError = AppI18n::pickCurrent(QStringLiteral("Link deletion is incomplete. Please retry."),
                                            QStringLiteral("链接删除未完成，请重试"));
    return server;
  }
  // Records from before generation was tracked kept a link that failed to
  // generate as the last of their links.
  if (!stored.contains("generationStatus") &&
      (server.status == QLatin1String("failed") || server.status == QLatin1String("deploying")) &&
      server.hasConfiguration() && !server.links.empty()) {
    server.status = QStringLiteral("unverified");
    server.pendingLink = server.links.back();
    server.links.pop_back();
    server.generationStatus = QStringLiteral("failed");
  }
  if (server.status == QLatin1String("deploying")) {
    server.status = QStringLiteral("failed");
    server.lastError = AppI18n::pickCurrent(QStringLiteral("Previous operation interrupted; deploy again"),
                                            QStringLiteral("上次操作被中断，请重新部署"));
    return server;
  }
  if (server.generationStatus == QLatin1String("generating")) {
    server.generationStatus = QStringLiteral("failed");
    server.lastError = AppI18n::pickCurrent(QStringLiteral("Link generation is incomplete. Please retry."),
                                            QStringLiteral("链接生成未完成，请重试"));
  }
  return server;
}

std::vector<DeploymentServer> readStoredDeploymentServers(std::string_view text) {
  text::checkJsonDepth(text, 64);
  Json list;
  try {
    list = Json::parse(text);
  } catch (const Json::exception&) {
    throw FormatError("Invalid stored server list");
  }
  if (!list.is_array()) throw FormatError("Invalid stored server list");
  std::vector<DeploymentServer> servers;
  servers.reserve(list.size());
  for (const Json& stored : list) servers.push_back(repairStoredDeploymentServer(stored));
  return servers;
}

std::string writeStoredDeploymentServers(const std::vector<DeploymentServer>& servers) {
  Json list = Json::array();
  for (const DeploymentServer& server : servers) list.push_back(server.toJson());
  return list.dump();
}

DeploymentStoredRecord encodeStoredDeploymentRecord(const DeploymentServer& server) {
  // The compact form of an object is "{", then "key":value pairs joined by
  // commas, then "}": written pair by pair it is the same text as dump().
  const Json json = server.toJson();
  DeploymentStoredRecord record;
  std::string* piece = &record.beforeLog;
  *piece += '{';
  bool first = true;
  for (auto it = json.begin(); it != json.end(); ++it) {
    if (!first) *piece += ',';
    first = false;
    *piece += Json(it.key()).dump();
    *piece += ':';
    if (it.key() == "log") {
      record.log = it.value().dump();
      piece = &record.afterLog;
      continue;
    }
    *piece += it.value().dump();
  }
  *piece += '}';
  return record;
}

std::string encodeStoredDeploymentLog(const QString& log) { return Json(log.toStdString()).dump(); }

std::string joinStoredDeploymentRecords(const std::vector<DeploymentStoredRecord>& records,
                                        std::size_t replaced, const DeploymentStoredRecord* replacement) {
  const auto pick = [&](std::size_t i) -> const DeploymentStoredRecord& {
    return i == replaced && replacement ? *replacement : records[i];
  };
  std::size_t size = 2 + records.size();
  for (std::size_t i = 0; i < records.size(); ++i) {
    const DeploymentStoredRecord& record = pick(i);
    size += record.beforeLog.size() + record.log.size() + record.afterLog.size();
  }
  std::string text;
  text.reserve(size);
  text += '[';
  for (std::size_t i = 0; i < records.size(); ++i) {
    const DeploymentStoredRecord& record = pick(i);
    if (i > 0) text += ',';
    text += record.beforeLog;
    text += record.log;
    text += record.afterLog;
  }
  text += ']';
  return text;
}

}  // namespace zelk
