/*
 * Turns routing policies into stored JSON and back, makes edited copies and finds the first rule
 * that would be refused. Reading checks the JSON type of each member it uses, fills absent or null
 * ones with defaults and leaves the rules to Rule::fromJson. Writing uses the same member names,
 * so both sides must change together. The order of the rules is their order in the array: toJson
 * adds a sort_order to each, but reading does not consult it.
 */
#include "features/policy/models/policy.h"

#include <cmath>
#include <limits>

#include "core/text/format_error.h"

namespace zelk {

namespace {

// An empty string counts as a value and is returned as it is; the fallback is only for an absent
// or null member.
QString textOr(const nlohmann::ordered_json& json, const char* name, const QString& fallback) {
  const auto it = json.find(name);
  if (it == json.end() || it->is_null()) return fallback;
  if (!it->is_string()) throw FormatError(std::string("policy member \"") + name + "\" is not a text");
  return QString::fromStdString(it->get<std::string>());
}

}  // namespace

// Starting from a full copy lets the emoji, which no change can carry, pass through. An engaged
// but empty text or rule list does replace the old one.
Policy Policy::copyWith(const PolicyChanges& changes) const {
  Policy next = *this;
  if (changes.id) next.id = changes.id;
  if (changes.name) next.name = *changes.name;
  if (changes.description) next.description = *changes.description;
  if (changes.isBuiltin) next.isBuiltin = *changes.isBuiltin;
  if (changes.rules) next.rules = *changes.rules;
  return next;
}

nlohmann::ordered_json Policy::toJson() const {
  nlohmann::ordered_json json = nlohmann::ordered_json::object();
  if (id) json["id"] = *id;
  json["name"] = name.toStdString();
  json["description"] = description.toStdString();
  json["emoji"] = emoji.toStdString();
  json["is_builtin"] = isBuiltin;
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (std::size_t i = 0; i < rules.size(); ++i) list.push_back(rules[i].toJson(static_cast<int>(i)));
  json["rules"] = std::move(list);
  return json;
}

std::optional<QString> Policy::validationError() const {
  for (const Rule& rule : rules) {
    // Rule::validationError looks for control characters before it looks at the type, so without
    // this skip a match rule could be reported too.
    if (rule.type == RuleType::match) continue;
    if (auto error = rule.validationError()) return error;
  }
  return std::nullopt;
}

Policy Policy::fromJson(const nlohmann::ordered_json& json) {
  if (!json.is_object()) throw FormatError("a policy is not an object");
  Policy policy;
  if (const auto it = json.find("rules"); it != json.end() && !it->is_null()) {
    if (!it->is_array()) throw FormatError("policy member \"rules\" is not a list");
    for (const auto& element : *it) {
      // Elements that are not objects are dropped, and later rules move up: an object, a number
      // and an object give two rules. An object with a wrongly typed member still throws.
      if (element.is_object()) policy.rules.push_back(Rule::fromJson(element));
    }
  }
  if (const auto it = json.find("id"); it != json.end() && !it->is_null()) {
    if (!it->is_number()) throw FormatError("policy member \"id\" is not a number");
    if (it->is_number_float()) {
      // Stored by a writer that kept numbers as doubles: the fraction is dropped.
      const double value = std::trunc(it->get<double>());
      // The bound lies just below 2^63 (about 9.22e18), so the cast below stays defined; infinity
      // and NaN pass through trunc and are caught here. 1001.7 becomes 1001.
      if (!std::isfinite(value) || std::fabs(value) >= 9.2e18)
        throw FormatError("policy member \"id\" is out of range");
      policy.id = static_cast<std::int64_t>(value);
    } else if (it->is_number_unsigned()) {
      const auto value = it->get<std::uint64_t>();
      // The parser holds non-negative integers as unsigned, so a plain 1001 comes this way. A
      // value above the signed maximum would turn negative in the cast.
      if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        throw FormatError("policy member \"id\" is out of range");
      policy.id = static_cast<std::int64_t>(value);
    } else {
      policy.id = it->get<std::int64_t>();
    }
  }
  policy.name = textOr(json, "name", QStringLiteral("未命名策略"));
  policy.description = textOr(json, "description", QString());
  policy.emoji = textOr(json, "emoji", QStringLiteral("⚡"));
  if (const auto it = json.find("is_builtin"); it != json.end() && !it->is_null()) {
    if (!it->is_boolean()) throw FormatError("policy member \"is_builtin\" is not a boolean");
    policy.isBuiltin = it->get<bool>();
  }
  return policy;
}

}  // namespace zelk
