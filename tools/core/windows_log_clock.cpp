#include <chrono>

#include "tools/core/log_clock.h"

namespace zelk::standin::sys {

timespec realtimeNow() {
  using namespace std::chrono;
  const auto since = system_clock::now().time_since_epoch();
  const auto whole = duration_cast<seconds>(since);
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(whole.count());
  ts.tv_nsec = static_cast<long>(duration_cast<nanoseconds>(since - whole).count());
  return ts;
}

// The C runtime of Windows has neither localtime_r nor tm_gmtoff: the offset
// is how far the local calendar time, read as UTC, lies from the instant.
long localTime(time_t seconds, tm* local) {
  localtime_s(local, &seconds);
  tm copy = *local;
  return static_cast<long>(_mkgmtime(&copy) - seconds);
}

}  // namespace zelk::standin::sys
