#pragma once

#include <cstdint>
#include <optional>

#include <QString>
#include <nlohmann/json.hpp>

namespace zelk {

// How a per-application rule recognises a process.
enum class RuleMatchType { processName, processPath };

QString key(RuleMatchType type);          // "process_name", "process_path"
QString coreKeyword(RuleMatchType type);  // "PROCESS-NAME", "PROCESS-PATH"
QString label(RuleMatchType type);

namespace process_rules {
// What happens to a matched connection. Not the routing policy's RuleAction:
// this one says reject where that one says block.
enum class RuleAction { proxy, direct, reject };

QString key(RuleAction action);
QString label(RuleAction action);
}  // namespace process_rules

// Optional changes of ProcessRule::copyWith; an empty member keeps the value.
struct ProcessRuleChanges {
  std::optional<process_rules::RuleAction> action;
  std::optional<RuleMatchType> matchType;
  std::optional<QString> targetProxy;
  std::optional<bool> enabled;
  std::optional<std::int64_t> order;
  bool clearTargetProxy = false;  // wins over targetProxy
};

// One per-application rule; never changed after construction.
struct ProcessRule {
  // A rule made without an id gets a fresh random UUID.
  ProcessRule(QString appName, RuleMatchType matchType, QString matchValue, process_rules::RuleAction action,
              std::optional<QString> targetProxy = std::nullopt,
              std::optional<QString> iconPath = std::nullopt,
              std::optional<QString> executablePath = std::nullopt, bool enabled = true,
              std::optional<QString> id = std::nullopt, std::int64_t order = 0);

  QString id;
  QString appName;
  RuleMatchType matchType;
  QString matchValue;  // process file name or full executable path, as stored
  process_rules::RuleAction action;
  std::optional<QString> targetProxy;
  std::optional<QString> iconPath;
  std::optional<QString> executablePath;
  bool enabled;
  std::int64_t order;

  // The stored map of the "process_rules" box; fromJson throws FormatError
  // when a member holds another JSON type than its own.
  static ProcessRule fromJson(const nlohmann::ordered_json& json);
  nlohmann::ordered_json toJson() const;

  // id, appName, matchValue, iconPath and executablePath always carry over.
  ProcessRule copyWith(const ProcessRuleChanges& changes) const;

  // The core target: "REJECT", "DIRECT", or the trimmed target proxy ("Proxy"
  // when that is absent or blank).
  QString destination() const;
  // keyword + "," + match value as stored + "," + destination.
  QString toMihomoLine() const;

  // The reason this rule cannot become a core rule line, or nothing. The line
  // is split at commas, so a comma in the match value or the target would move
  // the fields (a process name "a,DIRECT" would make the rule go direct), and a
  // line break or other control character would start another rule. Editors
  // and importers refuse such a rule; the document builder and the live push
  // leave a stored one out.
  std::optional<QString> validationError() const;

  bool operator==(const ProcessRule&) const = default;
};

}  // namespace zelk
