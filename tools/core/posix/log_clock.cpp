#include <sys/time.h>

#include "tools/core/log_clock.h"

namespace zelk::standin::sys {

timespec realtimeNow() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return ts;
}

long localTime(time_t seconds, tm* local) {
  localtime_r(&seconds, local);
  return local->tm_gmtoff;
}

}  // namespace zelk::standin::sys
