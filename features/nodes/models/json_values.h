#pragma once

#include <cstdint>
#include <string>

#include <QString>
#include <nlohmann/json.hpp>

namespace zelk::jsonvalue {

// Small readers for stored records, which may come from older versions or be
// edited by hand: they never trust the JSON type of a member.

// The member `name` of an object, or null when the value is no object, has no
// such member or holds null there.
inline const nlohmann::ordered_json* member(const nlohmann::ordered_json& object, const char* name) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(name);
  if (it == object.end() || it->is_null()) return nullptr;
  return &*it;
}

// A JSON number truncated toward zero, saturated into the 64-bit range.
std::int64_t truncate(const nlohmann::ordered_json& number);

// The text form of any value: a text itself, numbers and booleans as written
// in JSON, null as "null", arrays and objects as compact JSON.
std::string textOf(const nlohmann::ordered_json& value);
inline QString qtextOf(const nlohmann::ordered_json& value) {
  return QString::fromStdString(textOf(value));
}

}  // namespace zelk::jsonvalue
