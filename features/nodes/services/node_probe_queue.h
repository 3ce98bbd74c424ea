#pragma once

#include <algorithm>
#include <exception>
#include <functional>
#include <memory>
#include <vector>

#include <QList>

#include <qcoro/qcorotask.h>

#include "core/base/cancel_token.h"
#include "core/base/shared_result.h"

namespace zelk {

// Delay tests in flight per probe core.
inline constexpr int kNodeProbeWorkers = 10;

namespace probe_queue_detail {

template <typename T>
struct Queue {
  QList<T> items;
  std::function<QCoro::Task<>(const T&)> run;
  CancelHandle cancel;
  qsizetype next = 0;
  bool failed = false;
  std::exception_ptr firstFailure;
};

// One worker: takes the next untaken item in list order until none is left, a
// run failed anywhere or the queue was cancelled. The index and flag are only touched between awaits on
// the one event loop, so they need no lock.
template <typename T>
QCoro::Task<> worker(std::shared_ptr<Queue<T>> queue) {
  while (!queue->failed && !isCancelled(queue->cancel) && queue->next < queue->items.size()) {
    const T item = queue->items.at(queue->next++);
    try {
      QCoro::Task<> task = queue->run(item);
      co_await task;
    } catch (...) {
      if (!queue->failed) {
        queue->failed = true;
        queue->firstFailure = std::current_exception();
      }
      co_return;
    }
  }
}

}  // namespace probe_queue_detail

// Runs run(item) for every item with at most `workers` in flight, items taken
// strictly in order; ends when every started run has ended, then rethrows the
// first failure (after which no new item was taken). Once `cancel` is
// cancelled no new item is taken; the runs in flight end as their owner makes them.
template <typename T>
QCoro::Task<> forEachNodeProbe(QList<T> items, std::function<QCoro::Task<>(const T&)> run,
                               int workers = kNodeProbeWorkers, CancelHandle cancel = {}) {
  if (items.isEmpty()) co_return;
  auto queue = std::make_shared<probe_queue_detail::Queue<T>>();
  queue->items = std::move(items);
  queue->run = std::move(run);
  queue->cancel = std::move(cancel);
  const int count = static_cast<int>(std::min<qsizetype>(std::max(1, workers), queue->items.size()));
  std::vector<SharedResult<>> running;
  running.reserve(count);
  for (int i = 0; i < count; ++i)
    running.push_back(SharedResult<>::run(probe_queue_detail::worker<T>(queue)));
  for (const SharedResult<>& one : running) co_await one;
  if (queue->firstFailure) std::rethrow_exception(queue->firstFailure);
}

}  // namespace zelk
