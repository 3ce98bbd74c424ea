/*
 * Builds a text key for a node, so that nodes with the same connection settings get the same key
 * whatever they are called. The parsed proxy entry, or the link when parsing throws, goes through
 * a recursive writer that gives one fixed JSON text, which is then hashed. The writer sorts
 * members itself, so the order in which the parser adds them has no effect on the key.
 */
#include "features/nodes/services/node_connection_key.h"

#include <algorithm>
#include <vector>

#include <openssl/evp.h>

#include "core/text/utf8_text.h"
#include "features/nodes/services/proxy_link_parser/proxy_link_parser.h"

namespace zelk {
namespace {

using ojson = nlohmann::ordered_json;

void writeString(std::string& out, const std::string& text) {
  static const char* hex = "0123456789abcdef";
  out.push_back('"');
  for (char c : text) {
    // Plain char may be signed: without the cast a UTF-8 byte such as 0xE4 could be negative,
    // count as below 0x20 and be escaped.
    const auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (u < 0x20) {
          out += "\\u00";
          out.push_back(hex[u >> 4]);
          out.push_back(hex[u & 15]);
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
}

// UTF-8 byte order equals code point order, which differs from UTF-16 order
// for characters above U+FFFF against U+E000..U+FFFF; the stored form uses
// UTF-16 order, so keys are compared as UTF-16.
bool utf16Less(const std::string& a, const std::string& b) {
  // U+1F600 is D83D DE00 in UTF-16 and so sorts before U+E000, although its UTF-8 bytes start with
  // F0 against EE.
  const std::u16string ua = QString::fromStdString(a).toStdU16String();
  const std::u16string ub = QString::fromStdString(b).toStdU16String();
  return ua < ub;
}

void write(std::string& out, const ojson& value) {
  switch (value.type()) {
    case ojson::value_t::object: {
      std::vector<const std::string*> keys;
      keys.reserve(value.size());
      for (auto it = value.begin(); it != value.end(); ++it) keys.push_back(&it.key());
      std::sort(keys.begin(), keys.end(),
                [](const std::string* a, const std::string* b) { return utf16Less(*a, *b); });
      out.push_back('{');
      for (std::size_t i = 0; i < keys.size(); ++i) {
        if (i > 0) out.push_back(',');
        writeString(out, *keys[i]);
        out.push_back(':');
        write(out, value.at(*keys[i]));
      }
      out.push_back('}');
      break;
    }
    case ojson::value_t::array:
      out.push_back('[');
      for (std::size_t i = 0; i < value.size(); ++i) {
        if (i > 0) out.push_back(',');
        write(out, value[i]);
      }
      out.push_back(']');
      break;
    case ojson::value_t::string:
      writeString(out, value.get_ref<const std::string&>());
      break;
    default:
      out += value.dump();
      break;
  }
}

QString sha256Hex(const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr);
  static const char* hex = "0123456789abcdef";
  QString out;
  out.reserve(static_cast<qsizetype>(length) * 2);
  for (unsigned int i = 0; i < length; ++i) {
    out += QLatin1Char(hex[digest[i] >> 4]);
    out += QLatin1Char(hex[digest[i] & 15]);
  }
  return out;
}

}  // namespace

std::string canonicalJson(const ojson& value) {
  std::string out;
  write(out, value);
  return out;
}

QString nodeConnectionKey(const Node& node) {
  std::string canonical;
  try {
    ojson entry = ProxyLinkParser::parse(node);
    // Only the top-level member goes, so renaming a node keeps its key. A result that is not an
    // object throws here and takes the fallback.
    entry.erase("name");
    canonical = canonicalJson(entry);
  } catch (const std::exception&) {
    const std::string link(text::trim(node.link.toStdString()));
    // "abc#Tokyo" is hashed as "abc" including the quotes; without a '#', find gives npos and the
    // whole link stays. The leading quote keeps this text apart from an entry, which starts with a
    // brace.
    canonical = canonicalJson(ojson(link.substr(0, link.find('#'))));
  }
  return sha256Hex(canonical);
}

}  // namespace zelk
