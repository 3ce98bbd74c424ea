/*
 * Drives DeviceReportScheduler through its cycle without real time: start picks a due time, the
 * timer starts a send, and the outcome sets the failure count and the next due time, which is
 * written to storage. Harness supplies the clock, the random draws, the stored schedule and a send
 * that waits on a gate. A test moves the clock to the due time, queues the draw for the next delay
 * and then ends the send, in that order, because the delay is drawn when the send ends.
 */
#include <deque>
#include <optional>

#include <gtest/gtest.h>

#include "core/base/fake_clock.h"
#include "device_reporting/device_report_scheduler.h"
#include "tests/support/task_runner.h"

namespace zelk {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

constexpr Millis kMinute = 60'000ms;

// A scheduler over a fake clock, scripted random numbers, a send that the test
// finishes by hand and a record of every schedule write.
struct Harness {
  // The callbacks below capture `this` and the scheduler uses this clock, so the harness must stay
  // in place and the clock must outlive the scheduler.
  FakeClock clock;
  std::optional<Json> stored;
  bool readThrows = false;
  std::vector<nlohmann::ordered_json> writes;
  // Taken from the front, one per delay; once empty, fallbackRandom gives the middle of each
  // range.
  std::deque<double> randoms;
  double fallbackRandom = 0.5;
  int sends = 0;
  SharedResult<> gate;  // the current send finishes when this does
  std::unique_ptr<DeviceReportScheduler> scheduler;

  Harness() {
    scheduler = std::make_unique<DeviceReportScheduler>(
        [this]() -> QCoro::Task<> {
          ++sends;
          // The send waits on its own copy, so replacing `gate` in finishSend cannot switch a
          // running send to the next one's gate.
          SharedResult<> current = gate;
          co_await current;
        },
        [this]() -> std::optional<Json> {
          if (readThrows) throw std::runtime_error("unreadable");
          return stored;
        },
        [this](const nlohmann::ordered_json& record) {
          // Recorded before success is returned, so `writes` lists the schedules in the order the
          // scheduler issued them.
          writes.push_back(record);
          return SharedResult<>::completed();
        },
        clock,
        [this] {
          if (randoms.empty()) return fallbackRandom;
          const double u = randoms.front();
          randoms.pop_front();
          return u;
        });
  }
  // A send still running ends after the scheduler is gone, which must not
  // touch it.
  ~Harness() {
    scheduler.reset();
    gate.fail(std::make_exception_ptr(std::runtime_error("offline")));
    test::drainEvents();
  }
  std::int64_t nowMs() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(clock.now().time_since_epoch()).count();
  }
  // Needs a scheduler with a due time, so it can be called only after a start that took effect.
  Millis untilDue() const { return std::chrono::duration_cast<Millis>(*scheduler->dueTime() - clock.now()); }
  // Finishes the running send and opens a fresh gate for the next one.
  void finishSend(bool ok) {
    // The fresh gate is in place before the old one completes, so a send started in response waits
    // on the new gate.
    SharedResult<> current = std::exchange(gate, SharedResult<>());
    if (ok) {
      current.complete();
    } else {
      current.fail(std::make_exception_ptr(std::runtime_error("offline")));
    }
    test::drainEvents();
  }
  // Moves to the due time and lets the report start.
  void reachDue() {
    clock.advance(untilDue());
    test::drainEvents();
  }
};

TEST(DeviceReportSchedulerTest, FirstReportWithinAMinuteAndStoredAtOnce) {
  Harness h;
  // The start-up delay is the draw times one minute: 0.5 gives 30,000 ms.
  h.randoms = {0.5};
  h.scheduler->start();
  ASSERT_EQ(h.writes.size(), 1u);
  EXPECT_EQ(h.writes[0].dump(),
            nlohmann::ordered_json({{"next_at_ms", h.nowMs() + 30'000}, {"failures", 0}}).dump());
  // One millisecond short of the due time nothing is sent; the next one starts the send inside the
  // clock's own call, without draining events.
  h.clock.advance(29'999ms);
  EXPECT_EQ(h.sends, 0);
  h.clock.advance(1ms);
  EXPECT_EQ(h.sends, 1);
  h.scheduler->start();  // a second start does nothing
  EXPECT_EQ(h.writes.size(), 1u);
}

TEST(DeviceReportSchedulerTest, StoredScheduleAtStart) {
  struct Case {
    const char* name;
    std::function<Json(std::int64_t now)> stored;  // absent function: nothing stored
    bool readThrows;
    bool keepsStoredDue;  // else due within the start-up minute
    int failures;
  };
  const std::int64_t hour = 3'600'000;
  // Due time and failures are judged separately, so a rejected due time can still leave its
  // failure count in force. The count is clamped to 0 to 6: 40 becomes 6 and -3 becomes 0. A due
  // time 9 h ahead is refused because success delays run from 4 h towards 8 h and back-off stops
  // at 6 h, so the scheduler could not have set it.
  const Case cases[] = {
      {"3 h ahead waits",
       [&](auto now) {
         return Json{{"next_at_ms", now + 3 * hour}, {"failures", 2}};
       },
       false, true, 2},
      {"9 h ahead is a changed clock",
       [&](auto now) {
         return Json{{"next_at_ms", now + 9 * hour}};
       },
       false, false, 0},
      {"in the past",
       [&](auto now) {
         return Json{{"next_at_ms", now - hour}, {"failures", 1}};
       },
       false, false, 1},
      {"failures above the cap",
       [&](auto now) {
         return Json{{"next_at_ms", now + hour}, {"failures", 40}};
       },
       false, true, 6},
      {"negative failures",
       [&](auto now) {
         return Json{{"next_at_ms", now + hour}, {"failures", -3}};
       },
       false, true, 0},
      {"due as text, failures still read",
       [&](auto now) {
         return Json{{"next_at_ms", std::to_string(now + hour)}, {"failures", 3}};
       },
       false, false, 3},
      {"due as fraction",
       [&](auto now) {
         return Json{{"next_at_ms", now + hour + 0.5}};
       },
       false, false, 0},
      {"far outside the range of times",
       [&](auto) {
         // Such a count of milliseconds would overflow in a finer clock unit, so it has to be
         // refused before it is converted.
         return Json{{"next_at_ms", std::numeric_limits<std::int64_t>::max()}};
       },
       false, false, 0},
      {"not a map", [&](auto) { return Json("next_at_ms"); }, false, false, 0},
      {"someone else's record",
       [&](auto) {
         return Json{{"next", 1}, {"failures", "many"}};
       },
       false, false, 0},
      {"unreadable", nullptr, true, false, 0},
      {"nothing stored", nullptr, false, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    if (c.stored) h.stored = c.stored(h.nowMs());
    h.readThrows = c.readThrows;
    h.scheduler->start();
    EXPECT_EQ(h.scheduler->failures(), c.failures);
    // A kept schedule is already in storage as it stands; a replaced one is written at once, with
    // the failure count that was accepted.
    if (c.keepsStoredDue) {
      EXPECT_TRUE(h.writes.empty()) << "a usable stored schedule is not rewritten";
      EXPECT_EQ(h.untilDue(), Millis((*h.stored)["next_at_ms"].get<std::int64_t>() - h.nowMs()));
    } else {
      ASSERT_EQ(h.writes.size(), 1u);
      EXPECT_LE(h.untilDue(), kMinute);
      EXPECT_EQ(h.writes[0]["failures"], c.failures);
    }
  }
}

TEST(DeviceReportSchedulerTest, StoredDueThenFailureBacksOffFromStoredCount) {
  Harness h;
  h.stored = Json{{"next_at_ms", h.nowMs() + 3 * 3'600'000}, {"failures", 2}};
  h.scheduler->start();
  h.clock.advance(3h - 1ms);
  EXPECT_EQ(h.sends, 0);
  h.clock.advance(1ms);
  ASSERT_EQ(h.sends, 1);
  // This is the third failure in a row: 15 min doubled twice is 60 min, and a draw of 0 takes the
  // full 20 % off.
  h.randoms = {0.0};
  h.finishSend(false);
  ASSERT_EQ(h.writes.size(), 1u);
  EXPECT_EQ(h.writes[0]["failures"], 3);
  EXPECT_EQ(h.untilDue(), 48min) << "60 min less 20 %";
}

TEST(DeviceReportSchedulerTest, BackOffDoublesToSixHoursThenSuccessResets) {
  struct Step {
    double u;
    bool ok;
    Millis delay;
  };
  // The base is 15 min doubled per earlier failure and held at 360; the draw then scales it by 0.8
  // to 1.2, and the result is held at 360 again. The sixth failure gives 360 × 1.2 = 432, cut to
  // 360. The seventh gives 360 × 0.8 = 288, which shows that the base is capped before scaling, as
  // 480 × 0.8 would be 384. After the successes the base is 15 again: 15 × 0.8 = 12.
  const Step steps[] = {
      {0.5, false, 15min},  {0.0, false, 24min},       {0.5, false, 60min},  {0.5, false, 120min},
      {0.5, false, 240min}, {0.999999, false, 360min}, {0.0, false, 288min}, {0.0, true, 4h},
      {0.5, true, 6h},      {0.0, false, 12min},
  };
  Harness h;
  h.scheduler->start();
  int expectedFailures = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.delay.count());
    h.reachDue();
    ASSERT_TRUE(h.scheduler->isSending());
    h.randoms = {s.u};
    h.finishSend(s.ok);
    // The count stops at 6, as does the clamp on a stored count, so a long outage cannot make it
    // grow without end.
    expectedFailures = s.ok ? 0 : std::min(expectedFailures + 1, 6);
    EXPECT_EQ(h.scheduler->failures(), expectedFailures);
    EXPECT_EQ(h.untilDue(), s.delay);
    EXPECT_EQ(h.writes.back()["failures"], expectedFailures);
  }
}

TEST(DeviceReportSchedulerTest, SuccessDelayBounds) {
  // After a success the delay is 4 h plus the draw times 4 h: 0.75 gives 4 + 3 = 7 h.
  const std::pair<double, Millis> rows[] = {{0.0, 4h}, {0.5, 6h}, {0.75, 7h}};
  for (const auto& [u, delay] : rows) {
    Harness h;
    h.scheduler->start();
    h.reachDue();
    h.randoms = {u};
    h.finishSend(true);
    EXPECT_EQ(h.untilDue(), delay);
  }
}

TEST(DeviceReportSchedulerTest, SendOverFortyFiveSecondsIsAFailure) {
  Harness h;
  h.scheduler->start();
  h.reachDue();
  h.clock.advance(44'999ms);
  EXPECT_TRUE(h.scheduler->isSending());
  // Queued before the clock moves, because reaching the limit ends the send and draws the next
  // delay.
  h.randoms = {0.5};
  h.clock.advance(1ms);
  test::drainEvents();
  EXPECT_FALSE(h.scheduler->isSending());
  EXPECT_EQ(h.scheduler->failures(), 1);
  // The back-off counts from the moment of the timeout, not from the start of the send.
  EXPECT_EQ(h.untilDue(), 15min);
  const std::size_t writes = h.writes.size();
  h.finishSend(true);  // the late completion changes nothing
  EXPECT_EQ(h.scheduler->failures(), 1);
  EXPECT_EQ(h.writes.size(), writes);
}

TEST(DeviceReportSchedulerTest, DisposeDuringSendLeavesTheScheduleAlone) {
  Harness h;
  h.scheduler->start();
  h.reachDue();
  ASSERT_EQ(h.sends, 1);
  const std::size_t writes = h.writes.size();
  h.scheduler->dispose();
  h.finishSend(true);
  EXPECT_EQ(h.writes.size(), writes);
  // Both the due timer and the 45 s limit of the running send must be gone.
  EXPECT_EQ(h.clock.activeTimers(), 0);
  h.scheduler->start();  // a disposed scheduler stays stopped
  // A day is longer than any delay the scheduler draws, so a timer left behind would have fired.
  h.clock.advance(24h);
  EXPECT_EQ(h.sends, 1);
}

TEST(DeviceReportSchedulerTest, FailedWriteDoesNotStopLaterWrites) {
  FakeClock clock;
  std::vector<std::int64_t> landed;
  int calls = 0;
  // With nothing stored and a draw of 0 the first report is due at once. The write made by start
  // fails, the send still runs, and the write after it is the one that lands.
  DeviceReportScheduler scheduler(
      []() -> QCoro::Task<> { co_return; }, [] { return std::nullopt; },
      [&](const nlohmann::ordered_json& record) {
        if (++calls == 1) return SharedResult<>::failed(std::make_exception_ptr(std::runtime_error("disk")));
        landed.push_back(record["next_at_ms"].get<std::int64_t>());
        return SharedResult<>::completed();
      },
      clock, [] { return 0.0; });
  scheduler.start();
  // Moving by nothing still fires a timer that is due now.
  clock.advance(0ms);
  test::drainEvents();
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(landed.size(), 1u);
}

}  // namespace
}  // namespace zelk
