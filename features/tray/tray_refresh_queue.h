#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "core/base/shared_result.h"

namespace zelk {

// Runs its action once for every burst of requests: requests of one event-loop
// turn share one run, a request while the action runs adds exactly one more
// run to the same cycle, and every requester of a cycle sees its one outcome.
class TrayRefreshQueue {
 public:
  using Action = std::function<SharedResult<>()>;

  explicit TrayRefreshQueue(Action action);
  ~TrayRefreshQueue();
  TrayRefreshQueue(const TrayRefreshQueue&) = delete;
  TrayRefreshQueue& operator=(const TrayRefreshQueue&) = delete;

  // The completion of the cycle that will include this request; already
  // complete once disposed.
  SharedResult<> request();
  void dispose();

  bool isRunning() const;

 private:
  struct Shared;
  static QCoro::Task<> _drain(std::shared_ptr<Shared> shared);

  std::shared_ptr<Shared> m_shared;
};

}  // namespace zelk
