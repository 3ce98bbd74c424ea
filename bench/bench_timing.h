#pragma once

#include <chrono>
#include <ctime>
#include <functional>

#include <QCoreApplication>
#include <QDeadlineTimer>

namespace zelk::bench {

// Runs the event loop until `done` holds, at most 10 s.
inline bool waitFor(const std::function<bool()>& done) {
  QDeadlineTimer deadline(10000);
  while (!done() && !deadline.hasExpired()) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  return done();
}

inline double elapsedMs(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - since).count();
}

// The calling thread's CPU time in ms: on a shared machine a step's wall time
// also counts the time other programs held the core.
inline double threadCpuMs() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return double(now.tv_sec) * 1e3 + double(now.tv_nsec) / 1e6;
}

}  // namespace zelk::bench
