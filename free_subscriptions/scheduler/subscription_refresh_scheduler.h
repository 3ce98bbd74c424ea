#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include <QString>

#include "core/base/clock.h"
#include "core/base/shared_result.h"

namespace zelk {

// One subscription as the refresh scheduler sees it.
struct SubscriptionRefreshEntry {
  QString id;
  std::int64_t intervalSeconds = 0;  // below 1: never
  std::optional<WallTime> lastUpdated;
  bool flag = false;
};

// Refreshes the listed subscriptions once their interval has passed, one at a
// time, every 60 s, backing off 1, 2, 5, 15, 30 minutes after failures. Times
// are compared as instants, so a change of the local clock's offset (daylight
// saving) moves nothing.
class SubscriptionRefreshScheduler {
 public:
  using Entries = std::function<SharedResult<std::vector<SubscriptionRefreshEntry>>()>;
  using Refresh = std::function<SharedResult<>(const QString& id)>;

  static constexpr Millis kTickInterval{60'000};

  SubscriptionRefreshScheduler(Entries entries, Refresh refresh, Clock& clock = Clock::system());
  ~SubscriptionRefreshScheduler();

  void start();
  void setActive(bool value);
  SharedResult<> tick();
  void dispose();

  bool isDisposed() const { return m_disposed; }
  std::optional<WallTime> nextAttempt(const QString& id) const;
  int failures(const QString& id) const;

 private:
  QCoro::Task<> runTick();

  Entries m_entries;
  Refresh m_refresh;
  Clock& m_clock;
  std::map<QString, WallTime> m_nextAttempt;
  std::map<QString, int> m_failures;
  std::unique_ptr<Timer> m_timer;
  std::optional<SharedResult<>> m_running;
  bool m_active = true;
  bool m_disposed = false;
  std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

}  // namespace zelk
