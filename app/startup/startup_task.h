#pragma once

#include <functional>
#include <optional>
#include <type_traits>
#include <variant>

#include <QString>

#include "core/base/clock.h"
#include "core/base/shared_result.h"
#include "core/base/timeout.h"

namespace zelk {

// What a start-up step yields: its value, or std::monostate for a step without one.
template <typename T>
using StepValue = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

inline constexpr Millis kDefaultStepTimeout{5000};
inline constexpr std::optional<Millis> kNoStepTimeout = std::nullopt;

// The text of an error for the log: its message, a line feed and where it came
// from as far as C++ can tell (the exception's type; there is no stack trace).
QString startupErrorText(const std::exception_ptr& error);

void logStartupStepStarted(const QString& name);
void logStartupStepCompleted(const QString& name);
void logStartupStepFailed(const QString& name, const QString& errorText);

namespace startup_detail {

template <typename T>
QCoro::Task<std::optional<StepValue<T>>> runStep(QString name, std::function<SharedResult<T>()> task,
                                                 std::optional<Millis> timeout, Clock* clock) {
  logStartupStepStarted(name);
  try {
    // Starting the task may itself throw; that counts as the step's failure.
    SharedResult<T> running = task();
    std::optional<StepValue<T>> value;
    if (timeout) {
      // A step that runs too long is left running; only the wait ends.
      auto sendingInTime = withTimeout(running, *timeout, *clock);
      auto inTime = co_await sendingInTime;
      if (!inTime) {
        logStartupStepFailed(name, QStringLiteral("timed out after %1 ms").arg(timeout->count()));
        co_return std::nullopt;
      }
      value = std::move(*inTime);
    } else if constexpr (std::is_void_v<T>) {
      co_await running;
      value = std::monostate{};
    } else {
      value = co_await running;
    }
    logStartupStepCompleted(name);
    co_return value;
  } catch (...) {
    logStartupStepFailed(name, startupErrorText(std::current_exception()));
    co_return std::nullopt;
  }
}

}  // namespace startup_detail

// Callers keep the returned result in a variable before awaiting it: GCC 12
// destroys a lambda made inside a co_await expression twice.
//
// Runs one named start-up step: logs "<name> started", then "<name> completed"
// or a WARNING "<name> failed: ..." and yields the task's value or nothing.
// It never fails. Without a time-out (kNoStepTimeout) it waits as long as the
// task runs.
template <typename T>
SharedResult<std::optional<StepValue<T>>> runDesktopStartupTask(const QString& name,
                                                                std::function<SharedResult<T>()> task,
                                                                std::optional<Millis> timeout, Clock& clock) {
  return SharedResult<std::optional<StepValue<T>>>::run(
      startup_detail::runStep<T>(name, std::move(task), timeout, &clock));
}

}  // namespace zelk
