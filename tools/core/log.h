#pragma once

#include <string>

namespace zelk::standin {

enum class LogLevel { Debug, Info, Warning, Error, Fatal };

// One logfmt line on standard output, in the form the app's log scanner reads:
//   time="2025-01-24T16:00:01.579949000+08:00" level=info msg="..."
// Each line is flushed at once: the app waits for readiness phrases on a pipe.
void logLine(LogLevel level, const std::string& message);

inline void logInfo(const std::string& m) { logLine(LogLevel::Info, m); }
inline void logWarning(const std::string& m) { logLine(LogLevel::Warning, m); }
inline void logError(const std::string& m) { logLine(LogLevel::Error, m); }

// The logfmt quoting of a message value (quotes, backslashes and control
// characters escaped).
std::string quoteLogValue(const std::string& value);

}  // namespace zelk::standin
