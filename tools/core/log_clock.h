#pragma once

#include <ctime>

namespace zelk::standin::sys {

// The log's clock, each system's own way (posix/log_clock.cpp,
// windows_log_clock.cpp).

// The wall-clock instant now.
timespec realtimeNow();

// `seconds` as the local calendar time in `local`; returns how far ahead of
// UTC that local time lies, in seconds.
long localTime(time_t seconds, tm* local);

}  // namespace zelk::standin::sys
