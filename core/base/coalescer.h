#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "core/base/shared_result.h"

namespace zelk {

// Coalesces repeated requests for the same job: while a run is going, every new
// request shares one follow-up run that starts when the current one ends.
class Coalescer {
 public:
  explicit Coalescer(std::function<QCoro::Task<>()> job) : m_job(std::move(job)) {}

  SharedResult<> request() {
    if (!m_running) return start();
    if (!m_next) m_next.emplace();
    return *m_next;
  }

  bool isRunning() const { return m_running.has_value(); }

 private:
  SharedResult<> start() {
    SharedResult<> run = SharedResult<>::run(m_job());
    m_running = run;
    run.onDone([this, alive = std::weak_ptr<bool>(m_alive), run] {
      if (alive.expired()) return;
      if (!m_running || !(*m_running == run)) return;
      m_running.reset();
      if (m_next) {
        SharedResult<> waiting = *m_next;
        m_next.reset();
        SharedResult<> follow = start();
        follow.onDone([waiting, follow]() mutable {
          if (follow.isFailed()) {
            waiting.fail(follow.error());
          } else {
            waiting.complete();
          }
        });
      }
    });
    return run;
  }

  std::function<QCoro::Task<>()> m_job;
  std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
  std::optional<SharedResult<>> m_running;
  std::optional<SharedResult<>> m_next;
};

}  // namespace zelk
