#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <utility>

namespace zelk {

// Asks long work to stop. The owner of the work keeps the handle and calls
// cancel(); the work looks at isCancelled() between its steps and hears of
// it at once through onCancel, for what an await would otherwise hold up (a
// request in flight, a child process). Cancelling twice does nothing more.
class CancelToken {
 public:
  using Callback = std::uint64_t;

  void cancel() {
    if (m_cancelled) return;
    m_cancelled = true;
    auto callbacks = std::exchange(m_callbacks, {});
    for (auto& [id, callback] : callbacks) callback();
  }
  bool isCancelled() const { return m_cancelled; }

  // Called once on cancel (at once when already cancelled). Work that ends
  // first drops its callback with forget(), so the token holds nothing of it.
  Callback onCancel(std::function<void()> callback) {
    const Callback id = ++m_nextId;
    if (m_cancelled) {
      callback();
    } else {
      m_callbacks.emplace(id, std::move(callback));
    }
    return id;
  }
  void forget(Callback id) { m_callbacks.erase(id); }

 private:
  bool m_cancelled = false;
  Callback m_nextId = 0;
  std::map<Callback, std::function<void()>> m_callbacks;
};

// Empty where the work cannot be cancelled.
using CancelHandle = std::shared_ptr<CancelToken>;

inline bool isCancelled(const CancelHandle& handle) { return handle && handle->isCancelled(); }

// Forgets its callback when the work's frame ends, whichever way it ends.
class CancelCallbackScope {
 public:
  CancelCallbackScope(CancelHandle handle, std::function<void()> callback) : m_handle(std::move(handle)) {
    if (m_handle) m_id = m_handle->onCancel(std::move(callback));
  }
  ~CancelCallbackScope() {
    if (m_handle) m_handle->forget(m_id);
  }
  CancelCallbackScope(const CancelCallbackScope&) = delete;
  CancelCallbackScope& operator=(const CancelCallbackScope&) = delete;

 private:
  CancelHandle m_handle;
  CancelToken::Callback m_id = 0;
};

}  // namespace zelk
