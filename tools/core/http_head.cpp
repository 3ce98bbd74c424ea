#include "tools/core/http_head.h"

#include <cctype>

namespace zelk::standin {

namespace {

bool isTokenChar(unsigned char c) {
  if (std::isalnum(c)) return true;
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~':
      return true;
    default:
      return false;
  }
}

bool isToken(const std::string& s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (!isTokenChar(c)) return false;
  }
  return true;
}

std::string trim(const std::string& s) {
  size_t b = 0;
  size_t e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t')) --e;
  return s.substr(b, e - b);
}

// Splits the head into lines; returns the state and the lines.
HttpHead::State splitHead(const QByteArray& buffer, qsizetype maxHead, std::vector<std::string>& lines,
                          qsizetype& length) {
  qsizetype end = -1;
  qsizetype sepLen = 0;
  const qsizetype crlf = buffer.indexOf("\r\n\r\n");
  const qsizetype lf = buffer.indexOf("\n\n");
  if (crlf >= 0 && (lf < 0 || crlf < lf)) {
    end = crlf;
    sepLen = 4;
  } else if (lf >= 0) {
    end = lf;
    sepLen = 2;
  }
  if (end < 0) {
    return buffer.size() > maxHead ? HttpHead::State::TooLarge : HttpHead::State::Incomplete;
  }
  if (end + sepLen > maxHead) return HttpHead::State::TooLarge;
  length = end + sepLen;
  std::string head(buffer.constData(), static_cast<size_t>(end));
  size_t pos = 0;
  while (pos <= head.size()) {
    size_t nl = head.find('\n', pos);
    if (nl == std::string::npos) nl = head.size();
    std::string line = head.substr(pos, nl - pos);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
    pos = nl + 1;
  }
  for (const std::string& line : lines) {
    for (unsigned char c : line) {
      if (c == 0 || c == '\r' || (c < 0x20 && c != '\t') || c == 0x7f) return HttpHead::State::Malformed;
    }
  }
  return HttpHead::State::Complete;
}

bool parseHeaders(const std::vector<std::string>& lines, HttpHead& out) {
  for (size_t i = 1; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    const auto colon = line.find(':');
    if (colon == std::string::npos) return false;
    const std::string name = line.substr(0, colon);
    if (!isToken(name)) return false;  // also refuses obsolete line folding
    out.headers.emplace_back(name, trim(line.substr(colon + 1)));
  }
  return true;
}

bool validVersion(const std::string& v) { return v == "HTTP/1.1" || v == "HTTP/1.0"; }

}  // namespace

bool equalsIgnoreCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

std::string percentDecode(const std::string& text, bool plusIsSpace) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      out.push_back(static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16)));
      i += 2;
    } else if (c == '+' && plusIsSpace) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string HttpHead::header(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    if (equalsIgnoreCase(k, name)) return v;
  }
  return {};
}

bool HttpHead::hasHeader(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    if (equalsIgnoreCase(k, name)) return true;
  }
  return false;
}

bool HttpHead::keepAlive() const {
  std::string conn = header("Connection");
  for (auto& c : conn) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (conn.find("close") != std::string::npos) return false;
  if (version == "HTTP/1.0") return conn.find("keep-alive") != std::string::npos;
  return true;
}

HttpHead::State HttpHead::parseRequest(const QByteArray& buffer, qsizetype maxHead, HttpHead& out) {
  // Tolerate blank lines before a request (some clients send a CRLF after a body).
  qsizetype skip = 0;
  while (skip < buffer.size() && (buffer[skip] == '\r' || buffer[skip] == '\n')) ++skip;
  if (skip == buffer.size()) return skip > maxHead ? State::TooLarge : State::Incomplete;
  std::vector<std::string> lines;
  qsizetype length = 0;
  const State st = splitHead(skip ? buffer.mid(skip) : buffer, maxHead, lines, length);
  if (st != State::Complete) return st;
  out = HttpHead{};
  out.length = length + skip;
  const std::string& first = lines.front();
  const auto sp1 = first.find(' ');
  const auto sp2 = first.rfind(' ');
  if (sp1 == std::string::npos || sp2 == sp1) return State::Malformed;
  out.method = first.substr(0, sp1);
  out.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
  out.version = first.substr(sp2 + 1);
  if (!isToken(out.method) || out.target.empty() || out.target.find(' ') != std::string::npos ||
      !validVersion(out.version))
    return State::Malformed;
  if (!parseHeaders(lines, out)) return State::Malformed;
  return State::Complete;
}

HttpHead::State HttpHead::parseResponse(const QByteArray& buffer, qsizetype maxHead, HttpHead& out) {
  std::vector<std::string> lines;
  qsizetype length = 0;
  const State st = splitHead(buffer, maxHead, lines, length);
  if (st != State::Complete) {
    // The status line alone is enough for a caller that only needs the code.
    return st;
  }
  out = HttpHead{};
  out.length = length;
  const std::string& first = lines.front();
  const auto sp1 = first.find(' ');
  if (sp1 == std::string::npos) return State::Malformed;
  out.version = first.substr(0, sp1);
  if (out.version.rfind("HTTP/1.", 0) != 0) return State::Malformed;
  const std::string rest = first.substr(sp1 + 1);
  if (rest.size() < 3 || !std::isdigit(static_cast<unsigned char>(rest[0])) ||
      !std::isdigit(static_cast<unsigned char>(rest[1])) ||
      !std::isdigit(static_cast<unsigned char>(rest[2])))
    return State::Malformed;
  out.status = std::stoi(rest.substr(0, 3));
  out.reason = rest.size() > 4 ? rest.substr(4) : std::string();
  if (!parseHeaders(lines, out)) return State::Malformed;
  return State::Complete;
}

}  // namespace zelk::standin
