#include "core/storage/box_value.h"

#include <cmath>
#include <functional>

#include "core/storage/box_error.h"

namespace zelk {

const std::string& BoxKey::text() const {
  static const std::string empty;
  if (const auto* text = std::get_if<std::string>(&m_key)) return *text;
  return empty;
}

QString BoxKey::toString() const {
  if (isInteger()) return QString::number(integerKey());
  return QString::fromStdString(text());
}

std::size_t BoxKey::hash() const {
  if (isInteger()) return std::hash<std::uint32_t>()(integerKey()) ^ 0x9e3779b9u;
  return std::hash<std::string>()(text());
}

BoxValue BoxValue::intList(std::vector<std::int64_t> items) {
  BoxValue v;
  v.m_value = std::move(items);
  return v;
}

BoxValue BoxValue::doubleList(std::vector<double> items) {
  BoxValue v;
  v.m_value = std::move(items);
  return v;
}

BoxValue BoxValue::boolList(std::vector<bool> items) {
  BoxValue v;
  v.m_value = std::move(items);
  return v;
}

BoxValue BoxValue::textList(std::vector<std::string> items) {
  BoxValue v;
  v.m_value = std::move(items);
  return v;
}

const char* BoxValue::kindName(Kind kind) {
  switch (kind) {
    case Kind::Null:
      return "null";
    case Kind::Int:
      return "integer";
    case Kind::Double:
      return "floating-point number";
    case Kind::Bool:
      return "boolean";
    case Kind::Text:
      return "text";
    case Kind::Bytes:
      return "byte list";
    case Kind::IntList:
      return "integer list";
    case Kind::DoubleList:
      return "floating-point list";
    case Kind::BoolList:
      return "boolean list";
    case Kind::TextList:
      return "text list";
    case Kind::List:
      return "list";
    case Kind::Map:
      return "map";
    case Kind::ReferenceList:
      return "reference list";
    case Kind::DateTime:
      return "date-time";
    case Kind::BigInt:
      return "big integer";
  }
  return "unknown";
}

bool BoxValue::isList() const {
  switch (kind()) {
    case Kind::Bytes:
    case Kind::IntList:
    case Kind::DoubleList:
    case Kind::BoolList:
    case Kind::TextList:
    case Kind::List:
      return true;
    default:
      return false;
  }
}

template <typename T>
const T& BoxValue::as(Kind expected) const {
  if (const T* value = std::get_if<T>(&m_value)) return *value;
  throw BoxTypeError(std::string("expected a ") + kindName(expected) + ", found a " + kindName(kind()));
}

std::int64_t BoxValue::asInt() const { return as<std::int64_t>(Kind::Int); }
double BoxValue::asDouble() const { return as<double>(Kind::Double); }
bool BoxValue::asBool() const { return as<bool>(Kind::Bool); }
const std::string& BoxValue::asText() const { return as<std::string>(Kind::Text); }
QString BoxValue::asString() const { return QString::fromStdString(asText()); }
const QByteArray& BoxValue::asBytes() const { return as<QByteArray>(Kind::Bytes); }
const std::vector<std::int64_t>& BoxValue::asIntList() const {
  return as<std::vector<std::int64_t>>(Kind::IntList);
}
const std::vector<double>& BoxValue::asDoubleList() const {
  return as<std::vector<double>>(Kind::DoubleList);
}
const std::vector<bool>& BoxValue::asBoolList() const { return as<std::vector<bool>>(Kind::BoolList); }
const std::vector<std::string>& BoxValue::asTextList() const {
  return as<std::vector<std::string>>(Kind::TextList);
}
const BoxList& BoxValue::asList() const { return as<BoxList>(Kind::List); }
const BoxMap& BoxValue::asMap() const { return as<BoxMap>(Kind::Map); }
const BoxReferenceList& BoxValue::asReferenceList() const {
  return as<BoxReferenceList>(Kind::ReferenceList);
}
const BoxDateTime& BoxValue::asDateTime() const { return as<BoxDateTime>(Kind::DateTime); }
const BoxBigInt& BoxValue::asBigInt() const { return as<BoxBigInt>(Kind::BigInt); }

std::optional<BoxList> BoxValue::listElements() const {
  const auto convert = [](const auto& items) {
    BoxList out;
    out.reserve(items.size());
    for (const auto& item : items) out.emplace_back(item);
    return out;
  };
  switch (kind()) {
    case Kind::Bytes: {
      BoxList out;
      for (char byte : asBytes()) out.emplace_back(static_cast<std::uint8_t>(byte));
      return out;
    }
    case Kind::IntList:
      return convert(asIntList());
    case Kind::DoubleList:
      return convert(asDoubleList());
    case Kind::BoolList: {
      BoxList out;
      for (bool item : asBoolList()) out.emplace_back(item);
      return out;
    }
    case Kind::TextList:
      return convert(asTextList());
    case Kind::List:
      return asList();
    default:
      return std::nullopt;
  }
}

std::vector<BoxValue> BoxValue::mapElements() const& {
  std::vector<BoxValue> maps;
  if (const auto* list = std::get_if<BoxList>(&m_value)) {
    for (const auto& item : *list) {
      if (item.isMap()) maps.push_back(item);
    }
  }
  return maps;
}

std::vector<BoxValue> BoxValue::mapElements() && {
  std::vector<BoxValue> maps;
  if (auto* list = std::get_if<BoxList>(&m_value)) {
    maps.reserve(list->size());
    for (auto& item : *list) {
      if (item.isMap()) maps.push_back(std::move(item));
    }
  }
  return maps;
}

BoxValue BoxValue::withListElements(const BoxList& items) const {
  switch (kind()) {
    case Kind::Bytes: {
      QByteArray out;
      for (const auto& item : items) out.append(static_cast<char>(item.asInt()));
      return BoxValue(out);
    }
    case Kind::IntList: {
      std::vector<std::int64_t> out;
      for (const auto& item : items) out.push_back(item.asInt());
      return intList(std::move(out));
    }
    case Kind::DoubleList: {
      std::vector<double> out;
      for (const auto& item : items) out.push_back(item.asDouble());
      return doubleList(std::move(out));
    }
    case Kind::BoolList: {
      std::vector<bool> out;
      for (const auto& item : items) out.push_back(item.asBool());
      return boolList(std::move(out));
    }
    case Kind::TextList: {
      std::vector<std::string> out;
      for (const auto& item : items) out.push_back(item.asText());
      return textList(std::move(out));
    }
    default:
      return BoxValue(items);
  }
}

const BoxValue* BoxValue::find(std::string_view key) const {
  const auto* map = std::get_if<BoxMap>(&m_value);
  if (map == nullptr) return nullptr;
  const BoxValue* found = nullptr;
  for (const auto& entry : *map) {
    if (entry.key.isText() && entry.key.asText() == key) found = &entry.value;
  }
  return found;
}

bool BoxValue::numericallyEquals(const BoxValue& other) const {
  if (isInt() && other.isInt()) return asInt() == other.asInt();
  if (isNumber() && other.isNumber()) {
    const double a = isInt() ? static_cast<double>(asInt()) : asDouble();
    const double b = other.isInt() ? static_cast<double>(other.asInt()) : other.asDouble();
    return a == b;
  }
  return *this == other;
}

bool BoxValue::operator==(const BoxValue& other) const { return m_value == other.m_value; }

nlohmann::ordered_json BoxValue::toJson(JsonForm form) const {
  using Json = nlohmann::ordered_json;
  const auto array = [](const auto& items) {
    Json out = Json::array();
    for (const auto& item : items) out.push_back(item);
    return out;
  };
  const bool full = form == JsonForm::Full;
  switch (kind()) {
    case Kind::Null:
      return nullptr;
    case Kind::Int:
      return asInt();
    case Kind::Double:
      return asDouble();
    case Kind::Bool:
      return asBool();
    case Kind::Text:
      return asText();
    case Kind::Bytes: {
      Json out = Json::array();
      for (char byte : asBytes()) out.push_back(static_cast<std::uint8_t>(byte));
      return out;
    }
    case Kind::IntList:
      return array(asIntList());
    case Kind::DoubleList:
      return array(asDoubleList());
    case Kind::BoolList: {
      Json out = Json::array();
      for (bool item : asBoolList()) out.push_back(item);
      return out;
    }
    case Kind::TextList:
      return array(asTextList());
    case Kind::List: {
      Json out = Json::array();
      for (const auto& item : asList()) out.push_back(item.toJson(form));
      return out;
    }
    case Kind::Map: {
      Json out = Json::object();
      for (const auto& entry : asMap()) {
        std::string key;
        if (entry.key.isText()) {
          key = entry.key.asText();
        } else if (!full) {
          continue;
        } else if (entry.key.isInt()) {
          key = std::to_string(entry.key.asInt());
        } else {
          key = entry.key.toJson().dump();
        }
        out[key] = entry.value.toJson(form);
      }
      return out;
    }
    case Kind::ReferenceList: {
      if (!full) return nullptr;
      Json keys = Json::array();
      for (const auto& key : asReferenceList().keys) {
        if (key.isInteger()) {
          keys.push_back(key.integerKey());
        } else {
          keys.push_back(key.text());
        }
      }
      return Json{{"box", asReferenceList().box}, {"keys", keys}};
    }
    case Kind::DateTime:
      if (!full) return nullptr;
      return asDateTime().millisecondsSinceEpoch;
    case Kind::BigInt:
      if (!full) return nullptr;
      return asBigInt().decimal;
  }
  return nullptr;
}

BoxValue BoxValue::fromJson(const nlohmann::ordered_json& json) {
  using Type = nlohmann::ordered_json::value_t;
  switch (json.type()) {
    case Type::null:
    case Type::discarded:
      return BoxValue();
    case Type::boolean:
      return BoxValue(json.get<bool>());
    case Type::number_integer:
      return BoxValue(json.get<std::int64_t>());
    case Type::number_unsigned: {
      const auto value = json.get<std::uint64_t>();
      if (value > static_cast<std::uint64_t>(INT64_MAX)) return BoxValue(static_cast<double>(value));
      return BoxValue(static_cast<std::int64_t>(value));
    }
    case Type::number_float:
      return BoxValue(json.get<double>());
    case Type::string:
      return BoxValue(json.get<std::string>());
    case Type::binary: {
      const auto& bytes = json.get_binary();
      return BoxValue(
          QByteArray(reinterpret_cast<const char*>(bytes.data()), static_cast<qsizetype>(bytes.size())));
    }
    case Type::array: {
      BoxList items;
      items.reserve(json.size());
      for (const auto& item : json) items.push_back(fromJson(item));
      return BoxValue(std::move(items));
    }
    case Type::object: {
      BoxMap entries;
      entries.reserve(json.size());
      for (auto it = json.begin(); it != json.end(); ++it)
        entries.push_back({BoxValue(it.key()), fromJson(it.value())});
      return BoxValue(std::move(entries));
    }
  }
  return BoxValue();
}

}  // namespace zelk
