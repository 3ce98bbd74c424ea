#include "tools/core/log.h"

#include <chrono>
#include <cstdio>
#include <ctime>

#include "tools/core/log_clock.h"

namespace zelk::standin {

namespace {

std::string timestamp() {
  const timespec ts = sys::realtimeNow();
  tm local{};
  const long offset = sys::localTime(ts.tv_sec, &local);
  char date[40];
  strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &local);
  const long absOffset = offset < 0 ? -offset : offset;
  char out[80];
  std::snprintf(out, sizeof out, "%s.%09ld%c%02ld:%02ld", date, static_cast<long>(ts.tv_nsec),
                offset < 0 ? '-' : '+', absOffset / 3600, (absOffset % 3600) / 60);
  return out;
}

const char* levelName(LogLevel level) {
  switch (level) {
    case LogLevel::Debug:
      return "debug";
    case LogLevel::Info:
      return "info";
    case LogLevel::Warning:
      return "warning";
    case LogLevel::Error:
      return "error";
    case LogLevel::Fatal:
      return "fatal";
  }
  return "info";
}

}  // namespace

namespace {

// Length of the valid UTF-8 sequence at s[i], or 0 when the bytes there are not one.
size_t utf8Sequence(const std::string& s, size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  size_t n = 0;
  if (c >= 0xc2 && c <= 0xdf)
    n = 2;
  else if (c >= 0xe0 && c <= 0xef)
    n = 3;
  else if (c >= 0xf0 && c <= 0xf4)
    n = 4;
  else
    return 0;
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((static_cast<unsigned char>(s[i + k]) & 0xc0) != 0x80) return 0;
  }
  const auto c1 = static_cast<unsigned char>(s[i + 1]);
  // Overlong forms, surrogates and code points past U+10FFFF.
  if ((c == 0xe0 && c1 < 0xa0) || (c == 0xed && c1 > 0x9f) || (c == 0xf0 && c1 < 0x90) ||
      (c == 0xf4 && c1 > 0x8f))
    return 0;
  return n;
}

}  // namespace

std::string quoteLogValue(const std::string& value) {
  // The app decodes these lines as strict UTF-8: names and hosts taken from
  // clients may hold any bytes, so everything that is not valid UTF-8 is escaped.
  std::string out;
  out.reserve(value.size() + 2);
  out.push_back('"');
  for (size_t i = 0; i < value.size(); ++i) {
    const auto c = static_cast<unsigned char>(value[i]);
    if (c >= 0x80) {
      if (const size_t n = utf8Sequence(value, i)) {
        out.append(value, i, n);
        i += n - 1;
        continue;
      }
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c >= 0x7f) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\x%02x", c);
          out += buf;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
  return out;
}

void logLine(LogLevel level, const std::string& message) {
  const std::string line =
      "time=\"" + timestamp() + "\" level=" + levelName(level) + " msg=" + quoteLogValue(message) + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

}  // namespace zelk::standin
