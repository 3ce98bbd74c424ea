#pragma once

#include <optional>

#include "core/base/clock.h"
#include "core/base/shared_result.h"

namespace zelk {

// Waits for `result` at most `limit`. On time-out it yields nothing and leaves
// the awaited work running: a time-out never cancels what it waits for.
// An error of `result` before the limit is rethrown.
template <typename T>
QCoro::Task<std::optional<std::conditional_t<std::is_void_v<T>, std::monostate, T>>> withTimeout(
    SharedResult<T> result, Millis limit, Clock& clock) {
  using Out = std::optional<std::conditional_t<std::is_void_v<T>, std::monostate, T>>;
  if (!result.isDone()) {
    SharedResult<bool> race;
    auto timer = clock.createTimer();
    timer->start(limit, false, [race]() mutable { race.complete(false); });
    result.onDone([race]() mutable { race.complete(true); });
    const bool inTime = co_await race;
    if (!inTime) co_return Out{};
  }
  if constexpr (std::is_void_v<T>) {
    result.get();
    co_return Out{std::monostate{}};
  } else {
    co_return Out{result.get()};
  }
}

}  // namespace zelk
