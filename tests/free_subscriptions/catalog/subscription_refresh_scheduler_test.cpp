#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <map>

#include <gtest/gtest.h>

#include "core/base/fake_clock.h"
#include "free_subscriptions/scheduler/subscription_refresh_scheduler.h"
#include "tests/support/task_runner.h"

namespace zelk {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

struct Rig {
  FakeClock clock;
  std::vector<SubscriptionRefreshEntry> entries;
  bool entriesFail = false;
  std::vector<QString> refreshed;
  std::map<QString, bool> failing;
  std::optional<SharedResult<>> hold;  // a refresh that waits until the test completes it
  SubscriptionRefreshScheduler scheduler{
      [this] {
        if (entriesFail)
          return SharedResult<std::vector<SubscriptionRefreshEntry>>::failed(
              std::make_exception_ptr(std::runtime_error("no list")));
        return SharedResult<std::vector<SubscriptionRefreshEntry>>::completed(entries);
      },
      [this](const QString& id) {
        refreshed.push_back(id);
        if (hold) return *hold;
        if (failing[id]) return SharedResult<>::failed(std::make_exception_ptr(std::runtime_error("down")));
        return SharedResult<>::completed();
      },
      clock};

  void tick() { ASSERT_TRUE(test::settle(scheduler.tick())); }
};

TEST(SubscriptionRefreshSchedulerTest, WhichEntriesAreDue) {
  struct Row {
    const char* name;
    std::int64_t interval;
    std::optional<Millis> updatedAgo;
    bool refreshed;
  };
  const Row rows[] = {
      {"interval 0 never", 0, std::nullopt, false},
      {"negative interval never", -5, std::nullopt, false},
      {"never refreshed is due", 3600, std::nullopt, true},
      {"59 minutes ago is not due", 3600, minutes(59), false},
      {"exactly the interval ago is due", 3600, minutes(60), true},
      // Beyond what a time point holds in microseconds (about 9.2e12 s).
      {"a huge stored interval a minute ago is not due", 10'000'000'000'000, minutes(1), false},
      {"the largest stored interval a minute ago is not due", INT64_MAX, minutes(1), false},
      {"a huge interval never refreshed is due", INT64_MAX, std::nullopt, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Rig rig;
    std::optional<WallTime> updated;
    if (row.updatedAgo) updated = rig.clock.now() - *row.updatedAgo;
    rig.entries = {{QStringLiteral("1"), row.interval, updated, false}};
    rig.tick();
    EXPECT_EQ(rig.refreshed.size(), row.refreshed ? 1u : 0u);
  }
}

TEST(SubscriptionRefreshSchedulerTest, SuccessWaitsTheIntervalEvenWithStaleListing) {
  Rig rig;
  rig.entries = {{QStringLiteral("7"), 600, std::nullopt, false}};
  rig.tick();
  rig.clock.advance(minutes(9));
  rig.tick();
  EXPECT_EQ(rig.refreshed.size(), 1u);
  rig.clock.advance(minutes(1));
  rig.tick();
  EXPECT_EQ(rig.refreshed.size(), 2u);
}

TEST(SubscriptionRefreshSchedulerTest, AHugeIntervalWaitsAfterItsRefresh) {
  for (const std::int64_t interval : {std::int64_t(10'000'000'000'000), INT64_MAX}) {
    SCOPED_TRACE(interval);
    Rig rig;
    rig.entries = {{QStringLiteral("7"), interval, std::nullopt, false}};
    rig.tick();
    rig.clock.advance(minutes(1));
    rig.tick();
    EXPECT_EQ(rig.refreshed.size(), 1u);
  }
}

TEST(SubscriptionRefreshSchedulerTest, FailuresBackOffOnTheLadderAndSuccessResetsIt) {
  Rig rig;
  rig.entries = {{QStringLiteral("3"), 60, std::nullopt, false}};
  rig.failing[QStringLiteral("3")] = true;
  const int ladder[] = {1, 2, 5, 15, 30, 30};
  for (int step : ladder) {
    const WallTime at = rig.clock.now();
    rig.tick();
    EXPECT_EQ(rig.scheduler.nextAttempt(QStringLiteral("3")), at + minutes(step));
    rig.clock.advance(minutes(step) - seconds(1));
    const std::size_t before = rig.refreshed.size();
    rig.tick();
    EXPECT_EQ(rig.refreshed.size(), before) << "retried before its time";
    rig.clock.advance(seconds(1));
  }
  rig.failing[QStringLiteral("3")] = false;
  rig.tick();
  EXPECT_EQ(rig.scheduler.failures(QStringLiteral("3")), 0);
  rig.failing[QStringLiteral("3")] = true;
  rig.clock.advance(minutes(1));
  const WallTime at = rig.clock.now();
  rig.tick();
  EXPECT_EQ(rig.scheduler.nextAttempt(QStringLiteral("3")), at + minutes(1));
}

TEST(SubscriptionRefreshSchedulerTest, LeavingTheListForgetsTheBackOff) {
  Rig rig;
  rig.entries = {{QStringLiteral("3"), 60, std::nullopt, false}};
  rig.failing[QStringLiteral("3")] = true;
  rig.tick();
  rig.entries.clear();
  rig.tick();
  EXPECT_FALSE(rig.scheduler.nextAttempt(QStringLiteral("3")));
  EXPECT_EQ(rig.scheduler.failures(QStringLiteral("3")), 0);
  rig.entries = {{QStringLiteral("3"), 60, std::nullopt, false}};
  rig.tick();
  EXPECT_EQ(rig.refreshed.size(), 2u);
}

TEST(SubscriptionRefreshSchedulerTest, FailingListingSkipsThePass) {
  Rig rig;
  rig.entries = {{QStringLiteral("1"), 60, std::nullopt, false}};
  rig.entriesFail = true;
  rig.tick();
  EXPECT_TRUE(rig.refreshed.empty());
}

TEST(SubscriptionRefreshSchedulerTest, TimerTicksJoinAndDisposeStopsEverything) {
  Rig rig;
  rig.entries = {{QStringLiteral("1"), 60, std::nullopt, false},
                 {QStringLiteral("2"), 60, std::nullopt, false}};
  rig.hold = SharedResult<>();
  rig.scheduler.start();
  rig.scheduler.start();  // no second timer
  EXPECT_EQ(rig.clock.activeTimers(), 1);
  EXPECT_EQ(rig.refreshed.size(), 1u);
  SharedResult<> running = rig.scheduler.tick();
  EXPECT_EQ(rig.scheduler.tick(), running);
  rig.scheduler.setActive(false);  // stops before the next entry
  SharedResult<> held = *rig.hold;
  rig.hold.reset();
  held.complete();
  ASSERT_TRUE(test::settle(running));
  EXPECT_EQ(rig.refreshed.size(), 1u);
  rig.scheduler.setActive(true);
  test::drainEvents();
  EXPECT_EQ(rig.refreshed.size(), 2u);
  rig.scheduler.dispose();
  EXPECT_EQ(rig.clock.activeTimers(), 0);
  rig.clock.advance(hours(2));
  rig.tick();
  EXPECT_EQ(rig.refreshed.size(), 2u);
}

// A daylight-saving change moves the local clock an hour but not the instants
// the scheduler compares.
TEST(SubscriptionRefreshSchedulerTest, DaylightSavingChangeMovesNoRefresh) {
  setenv("TZ", "Europe/Berlin", 1);
  tzset();
  // 2027-03-28 00:30 UTC: half an hour before Berlin jumps from 02:00 to 03:00.
  Rig rig;
  rig.clock.setWallTime(WallTime(seconds(1806193800)));
  rig.entries = {{QStringLiteral("1"), 3600, rig.clock.now(), false}};
  rig.clock.advance(minutes(59));  // the local time shows 1 h 59 min later
  rig.tick();
  EXPECT_TRUE(rig.refreshed.empty());
  rig.clock.advance(minutes(1));
  rig.tick();
  EXPECT_EQ(rig.refreshed.size(), 1u);
}

}  // namespace
}  // namespace zelk
