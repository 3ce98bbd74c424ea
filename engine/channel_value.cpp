#include "engine/channel_value.h"

#include <sstream>

namespace zelk::engine {

ChannelMap::ChannelMap(std::initializer_list<Entry> entries) {
  for (const auto& entry : entries) insert(entry.first, entry.second);
}

void ChannelMap::insert(ChannelValue key, ChannelValue value) {
  for (auto& entry : m_entries) {
    if (entry.first == key) {
      entry.second = std::move(value);
      return;
    }
  }
  m_entries.emplace_back(std::move(key), std::move(value));
}

const ChannelValue* ChannelMap::find(std::string_view key) const {
  for (const auto& entry : m_entries) {
    const std::string* text = entry.first.asString();
    if (text != nullptr && *text == key) return &entry.second;
  }
  return nullptr;
}

bool ChannelMap::operator==(const ChannelMap& other) const { return m_entries == other.m_entries; }

const ChannelValue* ChannelValue::find(std::string_view key) const {
  const ChannelMap* map = asMap();
  return map == nullptr ? nullptr : map->find(key);
}

namespace {

void write(std::ostream& out, const ChannelValue& value) {
  switch (value.kind()) {
    case ChannelValue::Kind::Null:
      out << "null";
      break;
    case ChannelValue::Kind::Bool:
      out << (*value.asBool() ? "true" : "false");
      break;
    case ChannelValue::Kind::Int32:
      out << *value.asInt32();
      break;
    case ChannelValue::Kind::Int64:
      out << *value.asInt64() << "L";
      break;
    case ChannelValue::Kind::Double:
      out << *value.asDouble() << "d";
      break;
    case ChannelValue::Kind::String:
      out << '"' << *value.asString() << '"';
      break;
    case ChannelValue::Kind::List: {
      out << '[';
      bool first = true;
      for (const auto& item : *value.asList()) {
        if (!first) out << ", ";
        first = false;
        write(out, item);
      }
      out << ']';
      break;
    }
    case ChannelValue::Kind::Map: {
      out << '{';
      bool first = true;
      for (const auto& [key, item] : value.asMap()->entries()) {
        if (!first) out << ", ";
        first = false;
        write(out, key);
        out << ": ";
        write(out, item);
      }
      out << '}';
      break;
    }
  }
}

}  // namespace

std::string describe(const ChannelValue& value) {
  std::ostringstream out;
  write(out, value);
  return out.str();
}

}  // namespace zelk::engine
