#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include <QString>
#include <nlohmann/json.hpp>

#include "features/policy/models/rule.h"

namespace zelk {

// Optional changes of Policy::copyWith; the emoji is not among them.
struct PolicyChanges {
  std::optional<std::int64_t> id;
  std::optional<QString> name;
  std::optional<QString> description;
  std::optional<bool> isBuiltin;
  std::optional<std::vector<Rule>> rules;
};

// A named routing policy: rules evaluated top to bottom. Never changed after
// construction; holders share values and every edit makes a new one.
struct Policy {
  std::optional<std::int64_t> id;  // 1..4 built in, 1001+ saved custom, none until saved
  QString name;
  QString description;
  QString emoji;
  bool isBuiltin = false;
  std::vector<Rule> rules;

  int ruleCount() const { return static_cast<int>(rules.size()); }

  // An id, once set, cannot be removed through it.
  Policy copyWith(const PolicyChanges& changes) const;

  // {"id" (only when set), "name", "description", "emoji", "is_builtin",
  // "rules" (each with its "sort_order")}
  nlohmann::ordered_json toJson() const;
  // Throws FormatError when a member holds another JSON type than its own.
  // Reads stored policies as they are; an importer also asks validationError.
  static Policy fromJson(const nlohmann::ordered_json& json);

  // The first rule's reason it cannot reach the core (Rule::validationError),
  // or nothing; match rules carry no value that reaches a line.
  std::optional<QString> validationError() const;
};

}  // namespace zelk
