/*
 * Converts one node editor field between its text and its typed JSON value. decode trims the text
 * unless the field is secret, settles the empty case, then parses by field type; for texts,
 * choices and list items it consults checkNodeFieldFormat, which hands the named format to one of
 * the small checkers here. encode goes the other way, and visible compares another field's text
 * with the values that show this one. Nothing is kept between calls. The checkers just return
 * false on bad input, while decode turns a refusal into a FormatError.
 */
#include "features/nodes/models/node_parameter_field.h"

#include <algorithm>

#include "core/text/base64_codec.h"
#include "core/text/format_error.h"
#include "core/text/ip_literal.h"
#include "core/text/utf8_text.h"

namespace zelk {
namespace {

using json = nlohmann::ordered_json;

bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool hasWhiteSpace(std::string_view s) {
  // Any code point that trimming would remove counts as white space.
  for (std::size_t i = 0; i < s.size(); ++i) {
    // The UTF-8 lead byte gives the length of the code point; ASCII and stray continuation bytes
    // count as one byte.
    std::size_t len = 1;
    const auto b = static_cast<unsigned char>(s[i]);
    if (b >= 0xF0) len = 4;
    else if (b >= 0xE0) len = 3;
    else if (b >= 0xC0) len = 2;
    // At the end of the text substr shortens the piece, so a sequence that is cut off is not read
    // past the end.
    const std::string_view cp = s.substr(i, len);
    if (text::trim(cp).size() != cp.size()) return true;
    i += len - 1;
  }
  return false;
}

// Hex groups of 8-4-4-4-12 with the hyphens required, in either letter case. The final test
// refuses anything after the last group.
bool isUuid(std::string_view s) {
  static constexpr int groups[] = {8, 4, 4, 4, 12};
  std::size_t i = 0;
  for (int g = 0; g < 5; ++g) {
    if (g > 0) {
      if (i >= s.size() || s[i] != '-') return false;
      ++i;
    }
    for (int k = 0; k < groups[g]; ++k, ++i)
      if (i >= s.size() || !isHex(s[i])) return false;
  }
  return i == s.size();
}

bool isAddressWithPrefix(std::string_view s, int family, bool prefixRequired) {
  const auto parts = text::split(s, '/');
  if (parts.size() > 2) return false;
  const bool v4 = text::isIpv4Literal(parts[0]);
  const bool v6 = !v4 && text::isIpv6Literal(parts[0]);
  if ((family == 4 && !v4) || (family == 6 && !v6) || (family == 0 && !v4 && !v6)) return false;
  if (parts.size() == 1) return !prefixRequired;
  const std::string_view prefix = parts[1];
  // At most three digits reach std::stoi, so it can neither overflow nor meet a sign. "/33" after
  // an IPv4 address gets this far and then fails the limit of 32.
  if (prefix.empty() || prefix.size() > 3 || !std::all_of(prefix.begin(), prefix.end(), isDigit))
    return false;
  const int bits = std::stoi(std::string(prefix));
  return bits <= (v4 ? 32 : 128);
}

// "ports", "port-range" and "range": items of one number or two joined by "-".
bool isPortList(std::string_view s, bool exactlyTwo, bool bounded, bool allowList) {
  const auto items = allowList ? text::split(s, ',') : std::vector<std::string_view>{s};
  for (std::string_view raw : items) {
    // Blanks are trimmed around a whole item but not around the hyphen: " 20-30" passes and "20 -
    // 30" does not.
    const auto numbers = text::split(text::trim(raw), '-');
    if (numbers.size() > 2 || (exactlyTwo && numbers.size() != 2)) return false;
    std::int64_t previous = 0;
    for (std::string_view n : numbers) {
      // Eighteen digits always fit in 64 bits, so std::stoll cannot throw, even for the unbounded
      // "range" format.
      if (n.empty() || n.size() > 18 || !std::all_of(n.begin(), n.end(), isDigit)) return false;
      const std::int64_t value = std::stoll(std::string(n));
      if (value <= 0 || (bounded && value >= 65536)) return false;
      // A range may not run backwards: "8443-8453" passes, "8453-8443" fails, and equal ends are
      // allowed.
      if (value < previous) return false;
      previous = value;
    }
  }
  return true;
}

// A number with an optional fraction, then optionally blanks and a unit. "100 Mbps" reads 100,
// skips the blank, drops the M and matches "bps". A bare "100" passes, but "1." and "100 " with
// nothing after the blank do not.
bool isBandwidth(std::string_view s) {
  std::size_t i = 0;
  const std::size_t digitsStart = i;
  while (i < s.size() && isDigit(s[i])) ++i;
  if (i == digitsStart) return false;
  if (i < s.size() && s[i] == '.') {
    const std::size_t fraction = ++i;
    while (i < s.size() && isDigit(s[i])) ++i;
    if (i == fraction) return false;
  }
  if (i == s.size()) return true;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  std::string_view unit = s.substr(i);
  if (!unit.empty() && std::string_view("kmgtKMGT").find(unit[0]) != std::string_view::npos)
    unit.remove_prefix(1);
  return unit == "bps" || unit == "Bps";
}

// Two x, two p and four v in any order; with the length fixed at eight, those counts leave no room
// for another character.
bool isTable(std::string_view s) {
  if (s.size() != 8) return false;
  int x = 0, p = 0, v = 0;
  for (char c : s) {
    x += c == 'x';
    p += c == 'p';
    v += c == 'v';
  }
  return x == 2 && p == 2 && v == 4;
}

std::string integerMessage(std::int64_t min, std::optional<std::int64_t> max) {
  return "Integer / 整数 " + std::to_string(min) + "–" + std::to_string(max.value_or(2147483647));
}

bool isTokenChar(char c) {
  if (isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

}  // namespace

bool checkNodeFieldFormat(std::string_view format, std::string_view v) {
  if (format == "server")
    return !hasWhiteSpace(v) && v.find_first_of("/@?#") == std::string_view::npos &&
           v.find("://") == std::string_view::npos;
  if (format == "uuid") return isUuid(v);
  if (format == "key32") {
    const auto bytes = base64::decodeAny(v);
    return bytes && bytes->size() == 32;
  }
  if (format == "base64") {
    const auto bytes = base64::decodeAny(v);
    return bytes && !bytes->empty();
  }
  if (format == "short-id")
    return v.size() <= 16 && v.size() % 2 == 0 && std::all_of(v.begin(), v.end(), isHex);
  // Colons are dropped before counting, so a SHA-256 digest passes both as plain hex and as
  // colon-separated pairs: 32 bytes, 64 digits.
  if (format == "fingerprint") {
    std::string hex;
    for (char c : v)
      if (c != ':') hex.push_back(c);
    return hex.size() == 64 && std::all_of(hex.begin(), hex.end(), isHex);
  }
  if (format == "ipv4") return isAddressWithPrefix(v, 4, false);
  if (format == "ipv6") return isAddressWithPrefix(v, 6, false);
  if (format == "cidr") return isAddressWithPrefix(v, 0, true);
  if (format == "ports") return isPortList(v, false, true, true);
  if (format == "port-range") return isPortList(v, true, true, false);
  if (format == "range") return isPortList(v, false, false, false);
  if (format == "bandwidth") return isBandwidth(v);
  if (format == "table") return isTable(v);
  return true;
}

json NodeParameterField::decode(std::string_view input) const {
  // Blanks at the ends of a secret may be part of it, so only other fields are trimmed.
  const std::string_view value = secret ? input : text::trim(input);
  if (value.empty()) {
    // The null returned for an empty optional value makes NodeParameterSchema::write remove the
    // key from the entry.
    if (required) throw FormatError("Required / 必填");
    return nullptr;
  }
  switch (type) {
    case NodeFieldType::integer: {
      const auto number = text::parseWholeNumber(value);
      if (!number || *number < min || (max && *number > *max)) throw FormatError(integerMessage(min, max));
      return *number;
    }
    case NodeFieldType::boolean:
      if (value == "true" || value == "1" || value == "tls" || value == "yes" || value == "on") return true;
      if (value == "false" || value == "0" || value == "no" || value == "off") return false;
      throw FormatError("Boolean / 布尔值");
    case NodeFieldType::bytes: {
      const auto pieces = text::split(value, ',');
      json list = json::array();
      for (std::string_view piece : pieces) {
        const auto number = text::parseWholeNumber(text::trim(piece));
        if (!number || *number < 0 || *number > 255) throw FormatError("Three bytes, 0–255 / 三个 0–255 整数");
        list.push_back(*number);
      }
      if (list.size() != 3) throw FormatError("Three bytes, 0–255 / 三个 0–255 整数");
      return list;
    }
    case NodeFieldType::strings: {
      json list = json::array();
      std::size_t start = 0;
      // Commas and line breaks both separate items, and empty pieces are skipped, so "a,,b" gives
      // two items. After the last piece start becomes size + 1, which ends the loop.
      while (start <= value.size()) {
        std::size_t end = value.find_first_of(",\r\n", start);
        if (end == std::string_view::npos) end = value.size();
        const std::string_view piece = text::trim(value.substr(start, end - start));
        start = end + 1;
        if (piece.empty()) continue;
        if (!checkNodeFieldFormat(format, piece))
          throw FormatError("Invalid " + format + " / 格式无效");
        list.push_back(std::string(piece));
      }
      return list;
    }
    case NodeFieldType::headers: {
      json map = json::object();
      for (std::string_view line : text::split(value, '\n')) {
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (text::trim(line).empty()) continue;
        const std::size_t eq = line.find('=');
        const std::string_view name = eq == std::string_view::npos ? std::string_view() : text::trim(line.substr(0, eq));
        // The first "=" separates name and value, so "X-Key=a=b" yields the value "a=b". A line
        // without "=", or with nothing before it, is refused.
        if (eq == std::string_view::npos || eq < 1 || name.empty() ||
            !std::all_of(name.begin(), name.end(), isTokenChar))
          throw FormatError("One Header=value per line / 每行填写 Header=value");
        if (map.contains(std::string(name))) throw FormatError("Duplicate header / 请求头重复");
        map[std::string(name)] = std::string(line.substr(eq + 1));
      }
      return map;
    }
    case NodeFieldType::choice:
      // The empty entry many choice lists offer is never looked up here, since empty text has
      // already returned null.
      if (std::find(choices.begin(), choices.end(), value) == choices.end())
        throw FormatError("Select a supported value / 请选择支持的值");
      [[fallthrough]];
    case NodeFieldType::text: {
      if (!checkNodeFieldFormat(format, value)) throw FormatError("Invalid " + format + " / 格式无效");
      if (format == "key32" || format == "base64") {
        // Keys are stored in one spelling whatever base64 variant was typed: URL-safe without
        // padding under "reality-opts.", standard base64 elsewhere. The format check above has
        // already decoded the same text, so bytes holds a value here.
        const auto bytes = base64::decodeAny(value);
        return key.rfind("reality-opts.", 0) == 0 ? base64::encodeUrlNoPad(*bytes) : base64::encode(*bytes);
      }
      return std::string(value);
    }
  }
  return std::string(value);
}

std::string NodeParameterField::encode(const json& value) const {
  if (value.is_null()) return {};
  if (value.is_string()) return value.get<std::string>();
  if (value.is_boolean()) return value.get<bool>() ? "true" : "false";
  if (value.is_array()) {
    std::string out;
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (i > 0) out += ',';
      // Numbers in a list are dumped as digits, so [0,0,0] becomes "0,0,0", the form decode reads
      // for bytes.
      out += value[i].is_string() ? value[i].get<std::string>() : value[i].dump();
    }
    return out;
  }
  if (value.is_object()) {
    std::string out;
    bool first = true;
    for (const auto& [name, item] : value.items()) {
      if (!first) out += '\n';
      first = false;
      out += name + "=" + (item.is_string() ? item.get<std::string>() : item.dump());
    }
    return out;
  }
  return value.dump();
}

// The comparison uses the raw editor text, with no trimming or decoding. A controlling field that
// is missing from the values hides this one.
bool NodeParameterField::visible(const std::map<std::string, std::string>& values) const {
  if (!when) return true;
  const auto it = values.find(*when);
  return it != values.end() &&
         std::find(whenValues.begin(), whenValues.end(), it->second) != whenValues.end();
}

}  // namespace zelk
