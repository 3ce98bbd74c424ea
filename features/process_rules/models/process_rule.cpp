#include "features/process_rules/models/process_rule.h"

#include <cmath>
#include <limits>

#include "core/storage/secure_storage.h"
#include "core/text/format_error.h"
#include "features/policy/models/rule.h"

namespace zelk {

namespace {

std::optional<QString> optionalText(const nlohmann::ordered_json& json, const char* name) {
  const auto it = json.find(name);
  if (it == json.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) throw FormatError(std::string("process rule member \"") + name + "\" is not a text");
  return QString::fromStdString(it->get<std::string>());
}

std::int64_t integerPart(const nlohmann::ordered_json& number) {
  if (number.is_number_integer()) {
    if (number.is_number_unsigned() &&
        number.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return std::numeric_limits<std::int64_t>::max();
    return number.get<std::int64_t>();
  }
  const double value = std::trunc(number.get<double>());
  if (std::isnan(value)) return 0;
  if (value >= 9.2e18) return std::numeric_limits<std::int64_t>::max();
  if (value <= -9.2e18) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(value);
}

}  // namespace

QString key(RuleMatchType type) {
  return type == RuleMatchType::processPath ? QStringLiteral("process_path") : QStringLiteral("process_name");
}

QString coreKeyword(RuleMatchType type) {
  return type == RuleMatchType::processPath ? QStringLiteral("PROCESS-PATH") : QStringLiteral("PROCESS-NAME");
}

QString label(RuleMatchType type) {
  return type == RuleMatchType::processPath ? QStringLiteral("完整路径") : QStringLiteral("进程名");
}

namespace process_rules {

QString key(RuleAction action) {
  switch (action) {
    case RuleAction::proxy:
      break;
    case RuleAction::direct:
      return QStringLiteral("direct");
    case RuleAction::reject:
      return QStringLiteral("reject");
  }
  return QStringLiteral("proxy");
}

QString label(RuleAction action) {
  switch (action) {
    case RuleAction::proxy:
      break;
    case RuleAction::direct:
      return QStringLiteral("⚪ 直连");
    case RuleAction::reject:
      return QStringLiteral("🔴 屏蔽");
  }
  return QStringLiteral("🟢 代理");
}

}  // namespace process_rules

ProcessRule::ProcessRule(QString appName, RuleMatchType matchType, QString matchValue,
                         process_rules::RuleAction action, std::optional<QString> targetProxy,
                         std::optional<QString> iconPath, std::optional<QString> executablePath, bool enabled,
                         std::optional<QString> id, std::int64_t order)
    : id(id ? std::move(*id) : makeUuidV4()),
      appName(std::move(appName)),
      matchType(matchType),
      matchValue(std::move(matchValue)),
      action(action),
      targetProxy(std::move(targetProxy)),
      iconPath(std::move(iconPath)),
      executablePath(std::move(executablePath)),
      enabled(enabled),
      order(order) {}

ProcessRule ProcessRule::fromJson(const nlohmann::ordered_json& json) {
  if (!json.is_object()) throw FormatError("a process rule is not an object");
  std::optional<QString> id = optionalText(json, "id");
  QString appName = optionalText(json, "app_name").value_or(QString());
  const RuleMatchType matchType = optionalText(json, "match_type") == QStringLiteral("process_path")
                                      ? RuleMatchType::processPath
                                      : RuleMatchType::processName;
  QString matchValue = optionalText(json, "match_value").value_or(QString());
  const std::optional<QString> actionKey = optionalText(json, "action");
  process_rules::RuleAction action = process_rules::RuleAction::proxy;
  if (actionKey == QStringLiteral("direct")) action = process_rules::RuleAction::direct;
  if (actionKey == QStringLiteral("reject")) action = process_rules::RuleAction::reject;
  std::optional<QString> targetProxy = optionalText(json, "target_proxy");
  std::optional<QString> iconPath = optionalText(json, "icon_path");
  std::optional<QString> executablePath = optionalText(json, "executable_path");
  bool enabled = true;
  if (const auto it = json.find("enabled"); it != json.end() && !it->is_null()) {
    if (!it->is_boolean()) throw FormatError("process rule member \"enabled\" is not a boolean");
    enabled = it->get<bool>();
  }
  std::int64_t order = 0;
  if (const auto it = json.find("order"); it != json.end() && !it->is_null()) {
    if (!it->is_number()) throw FormatError("process rule member \"order\" is not a number");
    order = integerPart(*it);
  }
  return ProcessRule(std::move(appName), matchType, std::move(matchValue), action, std::move(targetProxy),
                     std::move(iconPath), std::move(executablePath), enabled, std::move(id), order);
}

nlohmann::ordered_json ProcessRule::toJson() const {
  nlohmann::ordered_json json = nlohmann::ordered_json::object();
  json["id"] = id.toStdString();
  json["app_name"] = appName.toStdString();
  json["match_type"] = key(matchType).toStdString();
  json["match_value"] = matchValue.toStdString();
  json["action"] = process_rules::key(action).toStdString();
  if (targetProxy) json["target_proxy"] = targetProxy->toStdString();
  if (iconPath) json["icon_path"] = iconPath->toStdString();
  if (executablePath) json["executable_path"] = executablePath->toStdString();
  json["enabled"] = enabled;
  json["order"] = order;
  return json;
}

ProcessRule ProcessRule::copyWith(const ProcessRuleChanges& changes) const {
  ProcessRule next = *this;
  if (changes.action) next.action = *changes.action;
  if (changes.matchType) next.matchType = *changes.matchType;
  if (changes.targetProxy) next.targetProxy = changes.targetProxy;
  if (changes.clearTargetProxy) next.targetProxy.reset();
  if (changes.enabled) next.enabled = *changes.enabled;
  if (changes.order) next.order = *changes.order;
  return next;
}

QString ProcessRule::destination() const {
  switch (action) {
    case process_rules::RuleAction::reject:
      return QStringLiteral("REJECT");
    case process_rules::RuleAction::direct:
      return QStringLiteral("DIRECT");
    case process_rules::RuleAction::proxy:
      break;
  }
  const QString target = targetProxy ? targetProxy->trimmed() : QString();
  return target.isEmpty() ? QStringLiteral("Proxy") : target;
}

QString ProcessRule::toMihomoLine() const {
  return coreKeyword(matchType) + QLatin1Char(',') + matchValue + QLatin1Char(',') + destination();
}

std::optional<QString> ProcessRule::validationError() const {
  if (containsControlCharacter(matchValue)) {
    return QStringLiteral(
        "A process name or path may not contain line breaks or other control characters"
        " / 进程名或路径不能包含换行符或其他控制字符");
  }
  if (matchValue.contains(QLatin1Char(','))) {
    return QStringLiteral("A process name or path may not contain a comma / 进程名或路径不能包含逗号");
  }
  // Only the proxy action writes the target into the line.
  if (action == process_rules::RuleAction::proxy) {
    const QString target = destination();
    if (containsControlCharacter(target) || target.contains(QLatin1Char(','))) {
      return QStringLiteral(
          "The target proxy name may not contain a comma or control characters"
          " / 目标代理名称不能包含逗号或控制字符");
    }
  }
  return std::nullopt;
}

}  // namespace zelk
