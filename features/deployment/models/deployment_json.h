#pragma once

#include <limits>
#include <string>

#include <QString>
#include <nlohmann/json.hpp>

#include "core/text/format_error.h"

namespace zelk::deploymentjson {

using Json = nlohmann::ordered_json;

// Readers of stored records. A missing or null optional member takes its
// default; a member of the wrong JSON kind fails the whole read, because a
// record we cannot read faithfully must not be rewritten with guesses.

[[noreturn]] inline void failMember(const char* key) {
  std::string message = "Invalid stored value: ";
  message += key;
  throw FormatError(message);
}

inline const Json* present(const Json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return nullptr;
  return &*it;
}

inline QString requiredText(const Json& object, const char* key) {
  const Json* value = present(object, key);
  if (!value || !value->is_string()) failMember(key);
  return QString::fromStdString(value->get_ref<const std::string&>());
}

inline QString optionalText(const Json& object, const char* key, const QString& fallback = {}) {
  const Json* value = present(object, key);
  if (!value) return fallback;
  if (!value->is_string()) failMember(key);
  return QString::fromStdString(value->get_ref<const std::string&>());
}

// Integers only: 443.5 or "443" is no port.
inline int integerOf(const Json& value, const char* key) {
  if (!value.is_number_integer()) failMember(key);
  if (value.is_number_unsigned()) {
    const auto u = value.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<int>::max())) failMember(key);
    return static_cast<int>(u);
  }
  const auto i = value.get<std::int64_t>();
  if (i < std::numeric_limits<int>::min() || i > std::numeric_limits<int>::max()) failMember(key);
  return static_cast<int>(i);
}

inline int requiredInteger(const Json& object, const char* key) {
  const Json* value = present(object, key);
  if (!value) failMember(key);
  return integerOf(*value, key);
}

inline int optionalInteger(const Json& object, const char* key, int fallback) {
  const Json* value = present(object, key);
  return value ? integerOf(*value, key) : fallback;
}

// Flags that are set only by the exact stored value.
inline bool flagIs(const Json& object, const char* key, bool expected) {
  const auto it = object.find(key);
  return it != object.end() && it->is_boolean() && it->get<bool>() == expected;
}

inline std::string utf8(const QString& text) { return text.toStdString(); }

// Readers of documents from outside (the server's Xray configuration): a
// missing member, or any member of a value that is no object, reads as null.
inline const Json& memberOf(const Json& object, const char* key) {
  static const Json none;
  if (!object.is_object()) return none;
  const auto it = object.find(key);
  return it == object.end() ? none : *it;
}

inline std::string textOr(const Json& value, const std::string& fallback = {}) {
  return value.is_string() ? value.get<std::string>() : fallback;
}

}  // namespace zelk::deploymentjson
