#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <QByteArray>
#include <QString>

#include <nlohmann/json.hpp>

namespace zelk {

class BoxValue;
struct BoxMapEntry;
using BoxList = std::vector<BoxValue>;
// Map entries keep the order in which they were stored.
using BoxMap = std::vector<BoxMapEntry>;

// The key of a stored entry: an unsigned 32-bit integer or a text (the
// application uses text keys only).
class BoxKey {
 public:
  BoxKey(const char* text) : m_key(std::string(text)) {}
  BoxKey(std::string text) : m_key(std::move(text)) {}
  BoxKey(const QString& text) : m_key(text.toStdString()) {}
  static BoxKey integer(std::uint32_t key) { return BoxKey(key); }

  bool isInteger() const { return std::holds_alternative<std::uint32_t>(m_key); }
  std::uint32_t integerKey() const { return std::get<std::uint32_t>(m_key); }
  // The text of a text key; empty for an integer key.
  const std::string& text() const;
  // Text keys as they are, integer keys in decimal.
  QString toString() const;

  bool operator==(const BoxKey&) const = default;
  std::size_t hash() const;

 private:
  explicit BoxKey(std::uint32_t key) : m_key(key) {}
  std::variant<std::uint32_t, std::string> m_key;
};

struct BoxKeyHash {
  std::size_t operator()(const BoxKey& key) const { return key.hash(); }
};

// Tag 12: keys of entries in another box. Never written by the application but
// kept intact when read.
struct BoxReferenceList {
  std::string box;
  std::vector<BoxKey> keys;
  bool operator==(const BoxReferenceList&) const = default;
};

// Tags 16 and 18: milliseconds since the epoch; tag 18 carries a UTC flag.
struct BoxDateTime {
  std::int64_t millisecondsSinceEpoch = 0;
  std::optional<bool> utc;  // present only for tag 18
  bool operator==(const BoxDateTime&) const = default;
};

// Tag 17: an integer of any size as decimal text.
struct BoxBigInt {
  std::string decimal;
  bool operator==(const BoxBigInt&) const = default;
};

// One stored value. Keeps every distinction the file format makes: integer
// versus floating-point versus boolean, typed lists versus untyped lists, and
// the order of map entries.
class BoxValue {
 public:
  enum class Kind {
    Null,
    Int,
    Double,
    Bool,
    Text,
    Bytes,
    IntList,
    DoubleList,
    BoolList,
    TextList,
    List,
    Map,
    ReferenceList,
    DateTime,
    BigInt,
  };

  BoxValue() = default;
  // Defined below BoxMapEntry: the storage's destructor needs that type whole,
  // and clang instantiates it with each constructor body.
  BoxValue(std::nullptr_t);
  BoxValue(bool value);
  template <std::integral I>
  requires(!std::same_as<I, bool> && !std::same_as<I, char>) BoxValue(I value);
  BoxValue(double value);
  BoxValue(const char* text);
  BoxValue(std::string text);
  BoxValue(const QString& text);
  BoxValue(QByteArray bytes);
  BoxValue(BoxList list);
  BoxValue(BoxMap map);
  BoxValue(BoxReferenceList references);
  BoxValue(BoxDateTime time);
  BoxValue(BoxBigInt value);

  static BoxValue intList(std::vector<std::int64_t> items);
  static BoxValue doubleList(std::vector<double> items);
  static BoxValue boolList(std::vector<bool> items);
  static BoxValue textList(std::vector<std::string> items);

  Kind kind() const { return static_cast<Kind>(m_value.index()); }
  static const char* kindName(Kind kind);

  bool isNull() const { return kind() == Kind::Null; }
  bool isInt() const { return kind() == Kind::Int; }
  bool isDouble() const { return kind() == Kind::Double; }
  bool isNumber() const { return isInt() || isDouble(); }
  bool isBool() const { return kind() == Kind::Bool; }
  bool isText() const { return kind() == Kind::Text; }
  bool isMap() const { return kind() == Kind::Map; }
  // Any list kind: bytes, typed lists and untyped lists.
  bool isList() const;

  // Typed access; each throws BoxTypeError when the value is of another kind.
  std::int64_t asInt() const;
  double asDouble() const;
  bool asBool() const;
  const std::string& asText() const;
  QString asString() const;
  const QByteArray& asBytes() const;
  const std::vector<std::int64_t>& asIntList() const;
  const std::vector<double>& asDoubleList() const;
  const std::vector<bool>& asBoolList() const;
  const std::vector<std::string>& asTextList() const;
  const BoxList& asList() const;
  const BoxMap& asMap() const;
  const BoxReferenceList& asReferenceList() const;
  const BoxDateTime& asDateTime() const;
  const BoxBigInt& asBigInt() const;

  // The elements of any list kind as single values (bytes become integers);
  // absent for a value that is no list.
  std::optional<BoxList> listElements() const;
  // The map elements of a list, in order, skipping everything else; empty for
  // a value that is no list.
  std::vector<BoxValue> mapElements() const&;
  // The same, moved out of a value that is not needed afterwards: reading a
  // large stored list then costs no second deep copy.
  std::vector<BoxValue> mapElements() &&;
  // A list of the same kind as this one holding `items` (which must fit it).
  BoxValue withListElements(const BoxList& items) const;

  // The entry of a map under a text key (the last one wins); null when this is
  // no map or has no such entry.
  const BoxValue* find(std::string_view key) const;

  // Integers compare equal to floating-point numbers of the same value, as ids
  // are compared in stored records.
  bool numericallyEquals(const BoxValue& other) const;

  // What a JSON view makes of what plain JSON has no place for.
  enum class JsonForm {
    // Nothing lost: non-text map keys become their decimal or JSON text,
    // reference lists, times and big integers their content.
    Full,
    // Only what the application itself stores: entries under non-text map keys
    // are left out; reference lists, times and big integers become null, so a
    // foreign value is never taken for a text or an integer.
    Plain,
  };

  // JSON view of a value and back. Integers stay integers, maps keep their
  // order (of equal keys the last one wins).
  nlohmann::ordered_json toJson(JsonForm form = JsonForm::Full) const;
  static BoxValue fromJson(const nlohmann::ordered_json& json);

  bool operator==(const BoxValue& other) const;

 private:
  using Storage =
      std::variant<std::monostate, std::int64_t, double, bool, std::string, QByteArray,
                   std::vector<std::int64_t>, std::vector<double>, std::vector<bool>,
                   std::vector<std::string>, BoxList, BoxMap, BoxReferenceList, BoxDateTime, BoxBigInt>;
  template <typename T>
  const T& as(Kind expected) const;

  Storage m_value;
};

struct BoxMapEntry {
  BoxValue key;
  BoxValue value;
  bool operator==(const BoxMapEntry&) const = default;
};

inline BoxValue::BoxValue(std::nullptr_t) {}
inline BoxValue::BoxValue(bool value) : m_value(value) {}
template <std::integral I>
requires(!std::same_as<I, bool> && !std::same_as<I, char>) inline BoxValue::BoxValue(I value)
    : m_value(static_cast<std::int64_t>(value)) {}
inline BoxValue::BoxValue(double value) : m_value(value) {}
inline BoxValue::BoxValue(const char* text) : m_value(std::string(text)) {}
inline BoxValue::BoxValue(std::string text) : m_value(std::move(text)) {}
inline BoxValue::BoxValue(const QString& text) : m_value(text.toStdString()) {}
inline BoxValue::BoxValue(QByteArray bytes) : m_value(std::move(bytes)) {}
inline BoxValue::BoxValue(BoxList list) : m_value(std::move(list)) {}
inline BoxValue::BoxValue(BoxMap map) : m_value(std::move(map)) {}
inline BoxValue::BoxValue(BoxReferenceList references) : m_value(std::move(references)) {}
inline BoxValue::BoxValue(BoxDateTime time) : m_value(time) {}
inline BoxValue::BoxValue(BoxBigInt value) : m_value(std::move(value)) {}

}  // namespace zelk
