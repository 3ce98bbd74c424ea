#pragma once

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>

#include <qcoro/qcorotask.h>

#include "core/base/shared_result.h"

namespace zelk::test {

// How long a case waits for something real (a process, a socket, a file
// written by another program) before calling it broken. Only a failing case
// waits this long; a CI machine at a load of 25 stretches a 1 s wait past 10 s.
inline constexpr int kTestWaitLimitMs = 60000;

// Runs the event loop until `result` is done (or `limitMs` of real time passed,
// which only guards a broken test from hanging). Returns whether it finished.
template <typename T>
bool settle(const SharedResult<T>& result, int limitMs = kTestWaitLimitMs) {
  QDeadlineTimer deadline(limitMs);
  while (!result.isDone() && !deadline.hasExpired()) {
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 20);
  }
  return result.isDone();
}

// Runs a task to its end on the event loop and returns its value (or throws).
// The value is returned by copy: the result that holds it ends with this call.
template <typename T>
T await(QCoro::Task<T> task, int limitMs = kTestWaitLimitMs) {
  auto result = SharedResult<T>::run(std::move(task));
  if (!settle(result, limitMs)) throw std::runtime_error("task did not finish in time");
  return result.get();
}

// Runs the event loop until `condition` holds (or `limitMs` of real time
// passed, which only guards a broken test). For cues that arrive from another
// thread, such as a network reply's progress. Returns whether it held.
template <typename Condition>
bool waitUntil(Condition condition, int limitMs = kTestWaitLimitMs) {
  QDeadlineTimer deadline(limitMs);
  while (!condition() && !deadline.hasExpired()) {
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 20);
  }
  return condition();
}

// Lets queued events (and deferred resumptions) run without waiting.
inline void drainEvents() {
  for (int i = 0; i < 5; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents);
}

}  // namespace zelk::test
