#include "tools/core/log.h"

#include <cstdio>
#include <ctime>
#include <sys/time.h>

namespace zelk::standin {

namespace {

std::string timestamp() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  tm local{};
  localtime_r(&ts.tv_sec, &local);
  char date[40];
  strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &local);
  const long offset = local.tm_gmtoff;
  const long absOffset = offset < 0 ? -offset : offset;
  char out[80];
  std::snprintf(out, sizeof out, "%s.%09ld%c%02ld:%02ld", date, static_cast<long>(ts.tv_nsec),
                offset < 0 ? '-' : '+', absOffset / 3600, (absOffset % 3600) / 60);
  return out;
}

const char* levelName(LogLevel level) {
  switch (level) {
    case LogLevel::Debug: return "debug";
    case LogLevel::Info: return "info";
    case LogLevel::Warning: return "warning";
    case LogLevel::Error: return "error";
    case LogLevel::Fatal: return "fatal";
  }
  return "info";
}

}  // namespace

std::string quoteLogValue(const std::string& value) {
  std::string out;
  out.reserve(value.size() + 2);
  out.push_back('"');
  for (unsigned char c : value) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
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
