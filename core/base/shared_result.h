#pragma once

#include <coroutine>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <QCoreApplication>
#include <QMetaObject>

#include <qcoro/qcorotask.h>

namespace zelk {

namespace detail {
inline int& resumeDepth() {
  static thread_local int depth = 0;
  return depth;
}
}  // namespace detail

// A one-shot result that any number of callers may await. It completes once,
// with a value or an error; later completions are ignored. Waiters are resumed
// in the order they started waiting, directly from complete()/fail().
template <typename T = void>
class SharedResult {
  using Stored = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

  struct State {
    std::optional<Stored> value;
    std::exception_ptr error;
    bool done = false;
    std::vector<std::coroutine_handle<>> waiters;
    std::vector<std::function<void()>> callbacks;
  };

 public:
  SharedResult() : m_state(std::make_shared<State>()) {}

  static SharedResult completed()
    requires std::is_void_v<T>
  {
    SharedResult r;
    r.complete();
    return r;
  }
  template <typename U = T>
    requires(!std::is_void_v<U>)
  static SharedResult completed(U value) {
    SharedResult r;
    r.complete(std::move(value));
    return r;
  }
  static SharedResult failed(std::exception_ptr error) {
    SharedResult r;
    r.fail(std::move(error));
    return r;
  }

  // Runs a task and exposes its outcome. The task keeps running when nobody awaits it.
  static SharedResult run(QCoro::Task<T> task) {
    SharedResult r;
    drive(std::move(task), r);
    return r;
  }

  bool isDone() const { return m_state->done; }
  bool isFailed() const { return m_state->done && m_state->error != nullptr; }
  std::exception_ptr error() const { return m_state->error; }

  void complete()
    requires std::is_void_v<T>
  {
    finish(std::monostate{}, nullptr);
  }
  template <typename U = T>
    requires(!std::is_void_v<U>)
  void complete(U value) {
    finish(std::move(value), nullptr);
  }
  void fail(std::exception_ptr error) { finish(std::nullopt, std::move(error)); }

  // The value of a completed result; throws its error. Only valid once done.
  decltype(auto) get() const {
    if (m_state->error) std::rethrow_exception(m_state->error);
    if constexpr (std::is_void_v<T>) {
      return;
    } else {
      return static_cast<const T&>(*m_state->value);
    }
  }

  // Calls `callback` once the result is done (at once when it already is).
  void onDone(std::function<void()> callback) const {
    if (m_state->done) {
      callback();
    } else {
      m_state->callbacks.push_back(std::move(callback));
    }
  }

  auto operator co_await() const noexcept {
    struct Awaiter {
      std::shared_ptr<State> state;
      bool await_ready() const noexcept { return state->done; }
      void await_suspend(std::coroutine_handle<> h) { state->waiters.push_back(h); }
      T await_resume() const {
        if (state->error) std::rethrow_exception(state->error);
        if constexpr (!std::is_void_v<T>) return *state->value;
      }
    };
    return Awaiter{m_state};
  }

  bool operator==(const SharedResult& other) const { return m_state == other.m_state; }

 private:
  void finish(std::optional<Stored> value, std::exception_ptr error) {
    if (m_state->done) return;
    auto state = m_state;  // keeps the state alive while waiters run
    state->value = std::move(value);
    state->error = std::move(error);
    state->done = true;
    auto waiters = std::exchange(state->waiters, {});
    auto callbacks = std::exchange(state->callbacks, {});
    auto wake = [waiters = std::move(waiters), callbacks = std::move(callbacks)]() {
      for (auto& h : waiters) h.resume();
      for (auto& cb : callbacks) cb();
    };
    // Waiters resume inline, which nests when a long queue of results completes
    // one another synchronously; past a small depth the rest goes through the
    // event loop so the stack stays flat.
    int& depth = detail::resumeDepth();
    if (depth >= 32 && QCoreApplication::instance() != nullptr) {
      QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(wake), Qt::QueuedConnection);
      return;
    }
    ++depth;
    struct Unwind {
      int& d;
      ~Unwind() { --d; }
    } unwind{depth};
    wake();
  }

  static QCoro::Task<> drive(QCoro::Task<T> task, SharedResult r) {
    try {
      if constexpr (std::is_void_v<T>) {
        co_await task;
        r.complete();
      } else {
        r.complete(co_await task);
      }
    } catch (...) {
      r.fail(std::current_exception());
    }
  }

  std::shared_ptr<State> m_state;
};

}  // namespace zelk
