#pragma once

#include <QByteArray>

#include <string>
#include <utility>
#include <vector>

namespace zelk::standin {

// The head of an HTTP/1.x request or response, parsed strictly enough that
// garbage is refused with a clear answer instead of being forwarded.
struct HttpHead {
  enum class State { Incomplete, Complete, Malformed, TooLarge };

  // Request line.
  std::string method;
  std::string target;
  // Status line.
  int status = 0;
  std::string reason;
  // Both.
  std::string version;  // "HTTP/1.1"
  std::vector<std::pair<std::string, std::string>> headers;
  qsizetype length = 0;  // bytes of the head including the blank line

  std::string header(const std::string& name) const;  // case-insensitive; "" when absent
  bool hasHeader(const std::string& name) const;
  bool keepAlive() const;  // HTTP/1.1 default on, HTTP/1.0 default off

  static State parseRequest(const QByteArray& buffer, qsizetype maxHead, HttpHead& out);
  static State parseResponse(const QByteArray& buffer, qsizetype maxHead, HttpHead& out);
};

bool equalsIgnoreCase(const std::string& a, const std::string& b);
std::string percentDecode(const std::string& text, bool plusIsSpace);

}  // namespace zelk::standin
