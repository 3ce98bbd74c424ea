#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include <qcoro/qcorotask.h>

namespace zelk {

using WallTime = std::chrono::time_point<std::chrono::system_clock, std::chrono::microseconds>;
using Millis = std::chrono::milliseconds;

// A timer owned by whoever created it; destroying it stops it.
class Timer {
 public:
  virtual ~Timer() = default;
  virtual void start(Millis interval, bool repeat, std::function<void()> onFire) = 0;
  virtual void stop() = 0;
  virtual bool isActive() const = 0;
};

// The seam for time: wall time, monotonic time and timers. Production code takes
// a Clock&; tests hand it a FakeClock and move time by hand.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual WallTime now() const = 0;
  virtual Millis monotonic() const = 0;
  virtual std::unique_ptr<Timer> createTimer() = 0;

  // Completes after `delay`; the timer lives in the coroutine frame.
  QCoro::Task<> sleep(Millis delay);

  // The process-wide real clock (Qt timers on the current thread's event loop).
  static Clock& system();
};

}  // namespace zelk
