#include "features/network_sharing/models/sharing_record.h"

#include "core/text/format_error.h"

namespace zelk {

namespace {

std::string sharingRecordText(const QString& text) { return text.toStdString(); }

}  // namespace

QString encodeSharingRecord(const QString& deviceId, const SharingSettings& settings, bool serviceMode) {
  nlohmann::ordered_json servers = nlohmann::ordered_json::array();
  for (const QString& id : settings.servers) servers.push_back(sharingRecordText(id));
  const nlohmann::ordered_json record = {
      {"deviceId", sharingRecordText(deviceId)}, {"enabled", settings.enabled},
      {"allowLan", settings.allowLan},           {"lanNetworks", sharingRecordText(settings.lanNetworks)},
      {"servers", std::move(servers)},           {"serviceMode", serviceMode},
  };
  return QString::fromStdString(record.dump());
}

SharingSettings readSharingSettings(const nlohmann::ordered_json& object) {
  SharingSettings settings;
  const auto flag = [&object](const char* key) {
    const auto it = object.find(key);
    return it != object.end() && it->is_boolean() && it->get<bool>();
  };
  settings.enabled = flag("enabled");
  settings.allowLan = flag("allowLan");
  if (const auto it = object.find("lanNetworks"); it != object.end()) {
    if (!it->is_string()) throw FormatError("Sharing settings: \"lanNetworks\" is not a string");
    settings.lanNetworks = QString::fromStdString(it->get<std::string>());
  }
  if (const auto it = object.find("servers"); it != object.end()) {
    if (!it->is_array()) throw FormatError("Sharing settings: \"servers\" is not a list");
    for (const auto& id : *it) {
      if (!id.is_string()) throw FormatError("Sharing settings: a server id is not a string");
      const QString text = QString::fromStdString(id.get<std::string>());
      // An ordered set: a repeated id counts once.
      if (!settings.servers.contains(text)) settings.servers.append(text);
    }
  }
  return settings;
}

SharingSettings decodeSharingRecord(const std::optional<QString>& text, const QString& deviceId) {
  if (!text) return {};
  const nlohmann::ordered_json record = nlohmann::ordered_json::parse(text->toStdString(), nullptr, false);
  if (!record.is_object()) throw FormatError("Sharing settings: the stored record is not a JSON object");
  const auto id = record.find("deviceId");
  if (id == record.end() || !id->is_string() || QString::fromStdString(id->get<std::string>()) != deviceId) {
    return {};
  }
  return readSharingSettings(record);
}

}  // namespace zelk
