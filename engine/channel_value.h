#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace zelk::engine {

class ChannelValue;

// A map in the order its entries were written; keys may be of any kind, but
// the channels only ever use string keys, so lookups take a string.
class ChannelMap {
 public:
  using Entry = std::pair<ChannelValue, ChannelValue>;

  ChannelMap() = default;
  ChannelMap(std::initializer_list<Entry> entries);

  // Replaces the value of an equal key, or appends a new entry.
  void insert(ChannelValue key, ChannelValue value);
  const ChannelValue* find(std::string_view key) const;

  const std::vector<Entry>& entries() const { return m_entries; }
  std::size_t size() const { return m_entries.size(); }
  bool empty() const { return m_entries.empty(); }
  bool operator==(const ChannelMap& other) const;

 private:
  std::vector<Entry> m_entries;
};

using ChannelList = std::vector<ChannelValue>;

// One value crossing a method channel: the kinds of the standard method codec.
// 32-bit and 64-bit integers and doubles are distinct kinds and never merge;
// strings hold UTF-8 bytes exactly as they were sent (they may be invalid).
class ChannelValue {
 public:
  enum class Kind { Null, Bool, Int32, Int64, Double, String, List, Map };

  ChannelValue() = default;
  ChannelValue(std::nullptr_t) {}
  ChannelValue(bool value) : m_value(value) {}
  ChannelValue(std::int32_t value) : m_value(value) {}
  ChannelValue(std::int64_t value) : m_value(value) {}
  ChannelValue(double value) : m_value(value) {}
  ChannelValue(std::string value) : m_value(std::move(value)) {}
  ChannelValue(std::string_view value) : m_value(std::string(value)) {}
  ChannelValue(const char* value) : m_value(std::string(value)) {}
  ChannelValue(ChannelList value) : m_value(std::move(value)) {}
  ChannelValue(ChannelMap value) : m_value(std::move(value)) {}

  Kind kind() const { return static_cast<Kind>(m_value.index()); }
  bool isNull() const { return kind() == Kind::Null; }

  // Typed access: null when the value is of another kind.
  const bool* asBool() const { return std::get_if<bool>(&m_value); }
  const std::int32_t* asInt32() const { return std::get_if<std::int32_t>(&m_value); }
  const std::int64_t* asInt64() const { return std::get_if<std::int64_t>(&m_value); }
  const double* asDouble() const { return std::get_if<double>(&m_value); }
  const std::string* asString() const { return std::get_if<std::string>(&m_value); }
  const ChannelList* asList() const { return std::get_if<ChannelList>(&m_value); }
  const ChannelMap* asMap() const { return std::get_if<ChannelMap>(&m_value); }

  // The value under a string key of a map; null when this is no map or lacks the key.
  const ChannelValue* find(std::string_view key) const;

  bool operator==(const ChannelValue& other) const { return m_value == other.m_value; }

 private:
  std::variant<std::monostate, bool, std::int32_t, std::int64_t, double, std::string, ChannelList, ChannelMap>
      m_value;
};

// A short readable form for logs and test failures.
std::string describe(const ChannelValue& value);

}  // namespace zelk::engine
