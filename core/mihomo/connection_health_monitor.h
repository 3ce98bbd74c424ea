#pragma once

#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

#include "core/base/clock.h"
#include "core/base/shared_result.h"

namespace zelk {

// Checks the running core every 30 s, reports failures, asks for a repair from
// the second failure in a row with a growing back-off, and gives up after the
// third repair, at once for a failure no repair can fix, or when egress keeps
// failing for 120 s.
class ConnectionHealthMonitor {
 public:
  struct Callbacks {
    std::function<QCoro::Task<>()> check;
    // `current` tells the repair whether the run that asked is still current.
    std::function<QCoro::Task<>(std::exception_ptr, std::function<bool()> current)> recover;
    std::function<void(std::exception_ptr)> onFailure;
    std::function<void()> onHealthy;
    std::function<QCoro::Task<>(std::exception_ptr)> onFatal;
  };

  ConnectionHealthMonitor(Callbacks callbacks, Clock& clock);
  ~ConnectionHealthMonitor();

  void start();
  // Stops the timer and waits for a run in flight.
  QCoro::Task<> stop();
  // Runs a check now, or joins the one in flight.
  SharedResult<> checkNow();
  bool isRunning() const { return m_timer != nullptr; }

  static constexpr Millis kPeriod{30000};
  static constexpr Millis kBackoffUnit{5000};
  static constexpr Millis kEgressGrace{120000};

 private:
  QCoro::Task<> run(std::uint64_t generation);
  // The timer may be the caller (a tick that gives up), so it is retired, not destroyed.
  void giveUpTimer() {
    if (m_timer) m_timer->stop();
    m_retired = std::move(m_timer);
  }

  Callbacks m_callbacks;
  Clock& m_clock;
  std::unique_ptr<Timer> m_timer;
  std::unique_ptr<Timer> m_retired;
  std::optional<SharedResult<>> m_inFlight;
  std::uint64_t m_generation = 0;
  int m_failures = 0;
  int m_attempts = 0;
  std::optional<Millis> m_backoffEnd;
  std::optional<Millis> m_firstEgressFailure;
  std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

}  // namespace zelk
