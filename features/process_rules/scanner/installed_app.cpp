#include "features/process_rules/scanner/process_scanner.h"

#include "core/text/format_error.h"

namespace zelk {

namespace {
std::optional<QString> text(const nlohmann::ordered_json& json, const char* key) {
  const auto it = json.find(key);
  if (it == json.end() || it->is_null()) return std::nullopt;
  if (!it->is_string())
    throw FormatError(std::string("installed application member \"") + key + "\" is not a text");
  return QString::fromStdString(it->get<std::string>());
}
}  // namespace

nlohmann::ordered_json InstalledApp::toJson() const {
  nlohmann::ordered_json json = nlohmann::ordered_json::object();
  json["name"] = name.toStdString();
  json["exec_path"] = execPath.toStdString();
  json["process_name"] = processName.toStdString();
  if (iconPath) json["icon_path"] = iconPath->toStdString();
  json["publisher"] = publisher.toStdString();
  return json;
}

InstalledApp InstalledApp::fromJson(const nlohmann::ordered_json& json) {
  if (!json.is_object()) throw FormatError("an installed application is not an object");
  InstalledApp app;
  app.name = text(json, "name").value_or(QString());
  app.execPath = text(json, "exec_path").value_or(QString());
  app.processName = text(json, "process_name").value_or(QString());
  app.iconPath = text(json, "icon_path");
  app.publisher = text(json, "publisher").value_or(QString());
  return app;
}

}  // namespace zelk
