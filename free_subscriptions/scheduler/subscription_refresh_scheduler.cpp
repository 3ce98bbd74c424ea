#include "free_subscriptions/scheduler/subscription_refresh_scheduler.h"

#include <algorithm>
#include <array>
#include <set>

namespace zelk {

namespace {
constexpr std::array<int, 5> kRetryMinutes = {1, 2, 5, 15, 30};
// A stored interval is taken as it was saved; one beyond what a time point
// holds would wrap to a negative span and refresh at every tick. A century
// is as good as never.
constexpr std::int64_t kLongestIntervalSeconds = std::int64_t(100) * 366 * 24 * 3600;
}  // namespace

SubscriptionRefreshScheduler::SubscriptionRefreshScheduler(Entries entries, Refresh refresh, Clock& clock)
    : m_entries(std::move(entries)), m_refresh(std::move(refresh)), m_clock(clock) {}

SubscriptionRefreshScheduler::~SubscriptionRefreshScheduler() { *m_alive = false; }

void SubscriptionRefreshScheduler::start() {
  if (m_disposed) return;
  if (!m_timer) {
    m_timer = m_clock.createTimer();
    m_timer->start(kTickInterval, true, [this] { tick(); });
  }
  tick();
}

void SubscriptionRefreshScheduler::setActive(bool value) {
  m_active = value;
  if (value) tick();
}

void SubscriptionRefreshScheduler::dispose() {
  m_disposed = true;
  if (m_timer) m_timer->stop();
  m_timer.reset();
}

std::optional<WallTime> SubscriptionRefreshScheduler::nextAttempt(const QString& id) const {
  auto it = m_nextAttempt.find(id);
  if (it == m_nextAttempt.end()) return std::nullopt;
  return it->second;
}

int SubscriptionRefreshScheduler::failures(const QString& id) const {
  auto it = m_failures.find(id);
  return it == m_failures.end() ? 0 : it->second;
}

SharedResult<> SubscriptionRefreshScheduler::tick() {
  if (m_running) return *m_running;
  SharedResult<> run = SharedResult<>::run(runTick());
  if (run.isDone()) return run;
  m_running = run;
  run.onDone([this, alive = std::weak_ptr<bool>(m_alive), run] {
    if (alive.expired() || !m_running || !(*m_running == run)) return;
    m_running.reset();
  });
  return run;
}

QCoro::Task<> SubscriptionRefreshScheduler::runTick() {
  std::weak_ptr<bool> alive = m_alive;
  if (m_disposed || !m_active) co_return;
  std::vector<SubscriptionRefreshEntry> entries;
  try {
    SharedResult<std::vector<SubscriptionRefreshEntry>> listing = m_entries();
    entries = co_await listing;
  } catch (...) {
    co_return;
  }
  if (alive.expired()) co_return;
  std::set<QString> listed;
  for (const auto& entry : entries) listed.insert(entry.id);
  std::erase_if(m_nextAttempt, [&](const auto& item) { return listed.count(item.first) == 0; });
  std::erase_if(m_failures, [&](const auto& item) { return listed.count(item.first) == 0; });

  for (const SubscriptionRefreshEntry& entry : entries) {
    if (m_disposed || !m_active) co_return;
    const WallTime now = m_clock.now();
    if (entry.intervalSeconds < 1) continue;
    const auto interval = std::chrono::seconds(std::min(entry.intervalSeconds, kLongestIntervalSeconds));
    if (entry.lastUpdated && now - *entry.lastUpdated < interval) continue;
    if (auto next = m_nextAttempt.find(entry.id); next != m_nextAttempt.end() && now < next->second) continue;
    bool ok = true;
    try {
      SharedResult<> refreshing = m_refresh(entry.id);
      co_await refreshing;
    } catch (...) {
      ok = false;
    }
    if (alive.expired()) co_return;
    const WallTime after = m_clock.now();
    if (ok) {
      m_failures.erase(entry.id);
      m_nextAttempt[entry.id] = after + interval;
    } else {
      const int before = failures(entry.id);
      m_failures[entry.id] = before + 1;
      const int step = kRetryMinutes[static_cast<std::size_t>(std::clamp(before, 0, 4))];
      m_nextAttempt[entry.id] = after + std::chrono::minutes(step);
    }
  }
}

}  // namespace zelk
