#include "platform/proxy_settings_backend.h"

#include "core/base/text.h"

namespace zelk {

nlohmann::ordered_json toJson(const ProxySettingValue& value) {
  if (const auto* number = integerOf(value)) return *number;
  if (const auto* text = textOf(value)) return toUtf8(*text);
  return nullptr;
}

ProxySettingValue fromJson(const nlohmann::ordered_json& json) {
  if (json.is_number_integer()) return json.get<qint64>();
  if (json.is_string()) return fromUtf8(json.get<std::string>());
  return {};
}

}  // namespace zelk
