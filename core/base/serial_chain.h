#pragma once

#include <type_traits>
#include <utility>

#include "core/base/shared_result.h"

namespace zelk {

// Work that must stay in order, per owner: each job starts after the one queued
// before it has ended, whether that one succeeded or failed. The tail never fails.
class SerialChain {
 public:
  // `job` is a callable returning QCoro::Task<R>; the result carries its outcome.
  template <typename Job>
  auto run(Job job) {
    using R = typename std::invoke_result_t<Job>::value_type;
    SharedResult<> previous = m_tail;
    SharedResult<> finished;
    m_tail = finished;
    return SharedResult<R>::run(runAfter<R>(std::move(previous), std::move(job), finished));
  }

  // Completes when everything queued so far has ended.
  SharedResult<> idle() const { return m_tail; }

 private:
  template <typename R, typename Job>
  static QCoro::Task<R> runAfter(SharedResult<> previous, Job job, SharedResult<> finished) {
    struct Finish {
      SharedResult<> done;
      ~Finish() { done.complete(); }
    } finish{finished};
    co_await previous;  // never fails: the tail is completed, not failed
    // Awaited values go through locals: GCC 12 miscompiles `co_return co_await`.
    if constexpr (std::is_void_v<R>) {
      auto jobStep = job();
      co_await jobStep;
    } else {
      auto jobStep2 = job();
      R value = co_await jobStep2;
      co_return value;
    }
  }

  SharedResult<> m_tail = SharedResult<>::completed();
};

}  // namespace zelk
