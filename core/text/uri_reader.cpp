#include "core/text/uri_reader.h"

#include <map>

#include "core/text/format_error.h"
#include "core/text/ip_literal.h"
#include "core/text/utf8_text.h"

namespace zelk {
namespace {

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isControl(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u < 0x20 || u == 0x7F;
}

bool isRegNameChar(char c) {
  if (isAlpha(c) || isDigit(c) || static_cast<unsigned char>(c) >= 0x80) return true;
  switch (c) {
    case '-':
    case '.':
    case '_':
    case '~':
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
    case '%':
      return true;
    default:
      return false;
  }
}

std::optional<int> readPort(std::string_view text) {
  if (text.empty()) return std::nullopt;
  long value = 0;
  for (char c : text) {
    if (!isDigit(c)) throw FormatError("Invalid port");
    value = value * 10 + (c - '0');
    if (value > 65535) throw FormatError("Invalid port");
  }
  // Port 0 names no endpoint; like a missing port it leaves the scheme's default.
  if (value == 0) return std::nullopt;
  return static_cast<int>(value);
}

constexpr char kHex[] = "0123456789ABCDEF";

bool isUnreserved(char c) { return isAlpha(c) || isDigit(c) || c == '-' || c == '.' || c == '_' || c == '~'; }

bool isSubDelimiter(char c) { return std::string_view("!$&'()*+,;=").find(c) != std::string_view::npos; }

void appendEscape(std::string& out, unsigned char b) {
  out.push_back('%');
  out.push_back(kHex[b >> 4]);
  out.push_back(kHex[b & 0xF]);
}

template <typename Keep>
std::string percentEncode(std::string_view text, Keep keep, bool blankAsPlus = false) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (keep(c)) {
      out.push_back(c);
    } else if (blankAsPlus && c == ' ') {
      out.push_back('+');
    } else {
      appendEscape(out, static_cast<unsigned char>(c));
    }
  }
  return out;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

template <typename Keep>
std::string percentEncodeKeepingEscapes(std::string_view text, Keep keep) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 && hexValue(text[i + 2]) >= 0) {
      const char decoded = static_cast<char>(hexValue(text[i + 1]) << 4 | hexValue(text[i + 2]));
      if (isUnreserved(decoded)) {
        out.push_back(decoded);
      } else {
        appendEscape(out, static_cast<unsigned char>(decoded));
      }
      i += 2;
    } else if (c != '%' && keep(c)) {
      out.push_back(c);
    } else {
      appendEscape(out, static_cast<unsigned char>(c));
    }
  }
  return out;
}

const std::map<std::string_view, int> kDefaultPorts = {{"http", 80}, {"https", 443}};

}  // namespace

std::string UriWriter::write(const UriLink& link) {
  // Appended piece by piece: GCC 12 at -O3 misreads "literal" + std::string.
  std::string out = link.scheme;
  out += "://";
  if (link.userInfo) {
    out += *link.userInfo;
    out += '@';
  }
  out += encodeHost(link.host);
  const auto fallback = kDefaultPorts.find(link.scheme);
  if (fallback == kDefaultPorts.end() || fallback->second != link.port) {
    out += ':';
    out += std::to_string(link.port);
  }
  if (!link.query.empty()) {
    out += '?';
    out += formQuery(link.query);
  }
  if (link.fragment) {
    out += '#';
    out += encodeFragment(*link.fragment);
  }
  return out;
}

std::string UriWriter::encodeHost(std::string_view host) {
  for (char c : host)
    if (isControl(c) || c == ' ') throw FormatError("Invalid character in host");
  if (host.find(':') != std::string_view::npos) {
    if (!text::isIpv6Literal(host)) throw FormatError("Invalid IPv6 host entry");
    std::string bracketed(1, '[');
    bracketed += text::asciiLower(host);
    bracketed += ']';
    return bracketed;
  }
  // "%" is escaped as well: the reader decodes the host, so a literal "%"
  // must travel as "%25" to come back as itself.
  return percentEncode(text::asciiLower(host), [](char c) { return isUnreserved(c) || isSubDelimiter(c); });
}

std::string UriWriter::formQuery(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string out;
  for (const auto& [name, value] : pairs) {
    if (!out.empty()) out.push_back('&');
    out += encodeFormComponent(name);
    if (!value.empty()) {
      out += '=';
      out += encodeFormComponent(value);
    }
  }
  return out;
}

std::string UriWriter::encodeFormComponent(std::string_view text) {
  return percentEncode(text, isUnreserved, true);
}

std::string UriWriter::encodeUserInfoItem(std::string_view text) {
  return percentEncode(text, [](char c) {
    return isAlpha(c) || isDigit(c) || std::string_view("-_.!~*'()").find(c) != std::string_view::npos;
  });
}

std::string UriWriter::encodeFragment(std::string_view text) {
  return percentEncode(text, [](char c) {
    return isUnreserved(c) || isSubDelimiter(c) || c == ':' || c == '@' || c == '/' || c == '?';
  });
}

std::string UriWriter::encodeUserInfoKeepingEscapes(std::string_view text) {
  return percentEncodeKeepingEscapes(text,
                                     [](char c) { return isUnreserved(c) || isSubDelimiter(c) || c == ':'; });
}

std::string UriWriter::encodeFragmentKeepingEscapes(std::string_view text) {
  return percentEncodeKeepingEscapes(text, [](char c) {
    return isUnreserved(c) || isSubDelimiter(c) || c == ':' || c == '@' || c == '/' || c == '?';
  });
}

UriParts UriReader::read(std::string_view text) {
  UriParts uri;
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0 || !isAlpha(text[0]))
    throw FormatError("Invalid URI scheme");
  for (std::size_t i = 1; i < colon; ++i) {
    const char c = text[i];
    if (!isAlpha(c) && !isDigit(c) && c != '+' && c != '-' && c != '.')
      throw FormatError("Invalid URI scheme");
  }
  uri.scheme = text.substr(0, colon);
  std::string_view rest = text.substr(colon + 1);

  if (rest.substr(0, 2) == "//") {
    rest.remove_prefix(2);
    // A plain loop: find_first_of scans its needle set once per character.
    std::size_t end = 0;
    while (end < rest.size() && rest[end] != '/' && rest[end] != '?' && rest[end] != '#') ++end;
    if (end == rest.size()) end = std::string_view::npos;
    const std::string_view authority = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    for (char c : authority)
      if (isControl(c)) throw FormatError("Invalid character in URI authority");

    std::string_view hostPort = authority;
    const std::size_t at = authority.rfind('@');
    if (at != std::string_view::npos) {
      uri.userInfo = authority.substr(0, at);
      uri.hasUserInfo = true;
      hostPort = authority.substr(at + 1);
    }

    std::string_view host;
    if (!hostPort.empty() && hostPort[0] == '[') {
      const std::size_t close = hostPort.find(']');
      if (close == std::string_view::npos) throw FormatError("Missing end `]` to match `[` in host");
      host = hostPort.substr(1, close - 1);
      if (!text::isIpv6Literal(host)) throw FormatError("Invalid IPv6 host entry");
      const std::string_view after = hostPort.substr(close + 1);
      if (!after.empty()) {
        if (after[0] != ':') throw FormatError("Invalid character after IPv6 host");
        uri.port = readPort(after.substr(1));
      }
      uri.host = text::asciiLower(host);
    } else {
      const std::size_t portColon = hostPort.find(':');
      host = hostPort.substr(0, portColon);
      if (portColon != std::string_view::npos) {
        const std::string_view portText = hostPort.substr(portColon + 1);
        // A second colon means an IPv6 address written without its brackets.
        if (portText.find(':') != std::string_view::npos)
          throw FormatError("IPv6 host must be enclosed in brackets");
        uri.port = readPort(portText);
      }
      for (char c : host)
        if (!isRegNameChar(c)) throw FormatError("Invalid character in host");
      uri.host = text::asciiLower(text::percentDecode(host));
      // An escape may not smuggle in what the host could not hold as written.
      // Nor a path, user or port separator: the core would read another host.
      for (char c : uri.host)
        if (isControl(c) || c == ' ' || c == '/' || c == '@' || c == ':')
          throw FormatError("Invalid character in host");
    }
  }

  const std::size_t hash = rest.find('#');
  if (hash != std::string_view::npos) {
    uri.fragment = rest.substr(hash + 1);
    uri.hasFragment = true;
    rest = rest.substr(0, hash);
  }
  const std::size_t question = rest.find('?');
  if (question != std::string_view::npos) {
    uri.query = rest.substr(question + 1);
    uri.hasQuery = true;
    rest = rest.substr(0, question);
  }
  uri.path = rest;
  return uri;
}

std::vector<std::pair<std::string, std::string>> UriReader::formPairs(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> pairs;
  std::size_t start = 0;
  while (start <= query.size()) {
    std::size_t end = query.find('&', start);
    if (end == std::string_view::npos) end = query.size();
    const std::string_view pair = query.substr(start, end - start);
    start = end + 1;
    if (pair.empty()) continue;
    const std::size_t eq = pair.find('=');
    if (eq == 0) continue;
    if (eq == std::string_view::npos) {
      pairs.emplace_back(text::percentDecode(pair, true), std::string());
    } else {
      pairs.emplace_back(text::percentDecode(pair.substr(0, eq), true),
                         text::percentDecode(pair.substr(eq + 1), true));
    }
  }
  return pairs;
}

}  // namespace zelk
