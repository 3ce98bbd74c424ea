#pragma once

#include <optional>

#include <QString>
#include <QStringView>
#include <nlohmann/json.hpp>

namespace zelk {

// The declaration order of these enumerations is their index order; the rule
// editor and the configuration builder rely on it.
enum class RuleType { geosite, geoip, domain, ip, process, match };
enum class RuleAction { proxy, direct, block };
enum class RuleDnsMode { automatic, china, foreign };
enum class RuleNetwork { any, tcp, udp };

QString key(RuleType type);
QString label(RuleType type);
QString key(RuleAction action);
QString key(RuleDnsMode mode);
QString key(RuleNetwork network);

// Trimmed and lower-cased; the core's own keywords are accepted too. Anything
// unknown, or no text, falls back to match, proxy, automatic and any.
RuleType ruleTypeFromKey(std::optional<QStringView> text);
RuleAction ruleActionFromKey(std::optional<QStringView> text);
RuleDnsMode ruleDnsModeFromKey(std::optional<QStringView> text);
RuleNetwork ruleNetworkFromKey(std::optional<QStringView> text);

// Optional changes of Rule::copyWith; an empty member keeps the old value.
struct RuleChanges {
  std::optional<RuleType> type;
  std::optional<QString> value;
  std::optional<RuleAction> action;
  std::optional<RuleDnsMode> dnsMode;
  std::optional<RuleNetwork> network;
  std::optional<QString> port;
};

// One rule of a routing policy. Never changed after construction: every edit
// makes a new value with the same id.
struct Rule {
  // A rule made without an id gets a fresh random UUID.
  Rule(RuleType type, QString value, RuleAction action, std::optional<QString> id = std::nullopt,
       RuleDnsMode dnsMode = RuleDnsMode::automatic, RuleNetwork network = RuleNetwork::any,
       QString port = {});

  QString id;
  RuleType type;
  QString value;  // comma-separated match values; "" for a match rule
  RuleAction action;
  RuleDnsMode dnsMode;
  RuleNetwork network;
  QString port;  // comma-separated ports or ranges "a-b"; "" means every port

  // A match rule keeps no value; only geosite and domain rules keep a DNS mode.
  Rule copyWith(const RuleChanges& changes) const;

  // {"id", "rule_type", "match_value", "action", "dns_mode", "network", "port"}
  // and "sort_order" when given.
  nlohmann::ordered_json toJson(std::optional<int> sortOrder = std::nullopt) const;
  // Reads our own form and the core's keyword form ("type" DOMAIN, ... with
  // "value"). Throws FormatError when a member holds another JSON type.
  static Rule fromJson(const nlohmann::ordered_json& json);

  // The reason this rule cannot go into the core's rule list, or nothing. A
  // rule line is plain text split at commas, so a line break or any other
  // control character in a value or port would start a new line or corrupt
  // this one; editors and importers refuse such a rule with this message.
  std::optional<QString> validationError() const;
};

// The values of a comma-separated text: each trimmed, empty ones dropped.
QStringList splitRuleValues(const QString& text);

// True when the text holds a control character or a Unicode line or
// paragraph separator (which some YAML readers also take as a line break).
bool containsControlCharacter(QStringView text);

}  // namespace zelk
