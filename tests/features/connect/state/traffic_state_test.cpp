#include <cstddef>
#include <deque>
#include <new>
#include <stdexcept>

#include <gtest/gtest.h>

#include <QSignalSpy>

#include "core/base/fake_clock.h"
#include "core/base/shared_result.h"
#include "core/mihomo/traffic_rate_state.h"
#include "features/connect/state/traffic_history_notifier.h"
#include "features/connect/state/traffic_summary_providers.h"
#include "tests/support/task_runner.h"

namespace zelk {
namespace {

using Json = nlohmann::ordered_json;
constexpr std::int64_t kMiB = 1048576;

// A core whose connections answers the test hands out one by one.
struct FakeCore {
  std::deque<SharedResult<Json>> pending;
  int fetches = 0;

  TrafficHistoryNotifier::FetchConnections fetcher() {
    return [this]() -> QCoro::Task<Json> {
      ++fetches;
      SharedResult<Json> answer;
      pending.push_back(answer);
      Json value = co_await answer;
      co_return value;
    };
  }
  void answer(Json value) {
    SharedResult<Json> next = pending.front();
    pending.pop_front();
    next.complete(std::move(value));
  }
  void fail() {
    SharedResult<Json> next = pending.front();
    pending.pop_front();
    next.fail(std::make_exception_ptr(std::runtime_error("refused")));
  }
};

Json answer(std::int64_t download) {
  return Json{{"connections",
               Json::array({Json{{"id", "c1"}, {"chains", {"HK", "Proxy"}}, {"download", download}}})}};
}

TEST(TrafficHistoryNotifierTest, OneFetchPerSampleAndNoneWhileInFlight) {
  FakeClock clock;
  FakeCore core;
  TrafficHistoryNotifier history(core.fetcher(), clock);
  EXPECT_EQ(history.value(), TrafficHistory::empty());

  history.onRateSample();
  history.onRateSample();  // arrives while the first fetch runs: dropped
  EXPECT_EQ(core.fetches, 1);
  core.answer(answer(0));
  EXPECT_FALSE(history.inFlight());
  EXPECT_EQ(history.value().proxied.size(), 60u);
  EXPECT_EQ(history.value().proxied.back(), 0) << "the first sample is zeros";
  EXPECT_TRUE(history.value().updatedAt);

  clock.advance(Millis(1500));
  history.onRateSample();
  core.answer(answer(3 * kMiB));
  EXPECT_DOUBLE_EQ(history.value().proxiedDown.back(), 2.0);
  EXPECT_DOUBLE_EQ(history.value().proxied.back(), 2.0);
  EXPECT_EQ(history.value().proxied.size(), 60u);
}

// An idle core sends 0/0 every second: the rates holder has no news, yet
// each sample must move the chart on, or old figures stay on screen.
TEST(TrafficHistoryNotifierTest, EverySampleOfTheRatesHolderAdvancesTheHistory) {
  FakeClock clock;
  FakeCore core;
  TrafficRateState rates;
  TrafficHistoryNotifier history(core.fetcher(), clock);
  followTrafficSamples(rates, history);
  QSignalSpy rateChanges(&rates, &StateNotifier::changed);
  QSignalSpy drawn(&history, &StateNotifier::changed);

  rates.sample(TrafficStats{2048, 4096});
  core.answer(answer(4 * kMiB));
  for (int second = 1; second <= 3; ++second) {
    clock.advance(Millis(1000));
    rates.sample(TrafficStats::zero());
    ASSERT_EQ(core.fetches, 1 + second) << "an equal sample fetched nothing";
    core.answer(answer(4 * kMiB));
    EXPECT_EQ(history.value().updatedAt, clock.now());
    EXPECT_EQ(history.value().proxied.back(), 0) << "the idle second shows as idle, not as the old rate";
  }
  EXPECT_EQ(rateChanges.count(), 2) << "the holder itself still reports changes only";
  EXPECT_EQ(drawn.count(), 4);
}

TEST(TrafficHistoryNotifierTest, AClearDuringAFetchDropsItsAnswer) {
  FakeClock clock;
  FakeCore core;
  TrafficHistoryNotifier history(core.fetcher(), clock);
  history.onRateSample();
  core.answer(answer(0));
  clock.advance(Millis(1000));
  history.onRateSample();
  history.clear();
  core.answer(answer(5 * kMiB));
  EXPECT_EQ(history.value(), TrafficHistory::empty());
  EXPECT_FALSE(history.inFlight());
  // The deltas started afresh too: the next sample is zeros.
  clock.advance(Millis(1000));
  history.onRateSample();
  core.answer(answer(9 * kMiB));
  EXPECT_EQ(history.value().proxied.back(), 0);
}

TEST(TrafficHistoryNotifierTest, AFailedOrMalformedFetchAddsNothingAndRestartsDeltas) {
  FakeClock clock;
  FakeCore core;
  TrafficHistoryNotifier history(core.fetcher(), clock);
  history.onRateSample();
  core.answer(answer(0));
  const TrafficHistory before = history.value();
  for (int i = 0; i < 2; ++i) {
    clock.advance(Millis(1000));
    history.onRateSample();
    if (i == 0) {
      core.fail();
    } else {
      core.answer(Json{{"connections", "nope"}});
    }
    EXPECT_EQ(history.value(), before);
    EXPECT_FALSE(history.inFlight());
  }
  clock.advance(Millis(1000));
  history.onRateSample();
  core.answer(answer(9 * kMiB));
  EXPECT_EQ(history.value().proxied.back(), 0) << "no delta against the answer before the failure";
}

// The clock of a notifier: an answer that is taken in reads the time first.
// Once the notifier is gone, a read fails the case and throws, so an answer
// that was not dropped stops there instead of writing into the gone notifier.
class WatchedClock final : public Clock {
 public:
  WallTime now() const override {
    if (ownerGone) {
      ++readsAfterDisposal;
      throw std::logic_error("the clock of a disposed notifier was read");
    }
    return clock.now();
  }
  Millis monotonic() const override { return clock.monotonic(); }
  std::unique_ptr<Timer> createTimer() override { return clock.createTimer(); }

  FakeClock clock;
  bool ownerGone = false;
  mutable int readsAfterDisposal = 0;
};

TEST(TrafficHistoryNotifierTest, AnAnswerAfterDisposalIsDropped) {
  WatchedClock clock;
  FakeCore core;
  // The notifier is ended in storage the case keeps: its fields keep their
  // last values, so an answer that reached it would find its clock, not
  // memory that another allocation took meanwhile.
  alignas(TrafficHistoryNotifier) std::byte storage[sizeof(TrafficHistoryNotifier)];
  auto* history = new (storage) TrafficHistoryNotifier(core.fetcher(), clock);
  history->onRateSample();
  core.answer(answer(0));
  ASSERT_EQ(history->value().proxied.size(), 60u) << "an answer before disposal is taken in";
  history->onRateSample();
  ASSERT_EQ(core.pending.size(), 1u);
  history->~TrafficHistoryNotifier();
  clock.ownerGone = true;
  core.answer(answer(1));
  EXPECT_EQ(clock.readsAfterDisposal, 0) << "the answer reached the disposed notifier";
}

class FakeUsage final : public TrafficUsageQueries {
 public:
  TrafficSummary s;
  TrafficTimeline t;
  std::uint64_t rev = 0;
  TrafficSummary summary() const override { return s; }
  TrafficTimeline timeline() const override { return t; }
  std::uint64_t revision() const override { return rev; }
  void bump() {
    ++rev;
    emit revisionChanged();
  }
};

TEST(TrafficSummaryProvidersTest, FollowTheRevision) {
  FakeUsage store;
  store.t.points = std::vector<TrafficTimelinePoint>(7);
  TrafficSummaryProvider summary(store);
  TrafficTimelineProvider timeline(store);
  EXPECT_EQ(summary.value(), TrafficSummary{});
  EXPECT_EQ(timeline.value().points.size(), 7u);
  store.s.todayUp = 5;
  store.t.points[6].proxyUpGb = 1.0;
  EXPECT_EQ(summary.value().todayUp, 0) << "nothing until the revision moves";
  store.bump();
  EXPECT_EQ(summary.value().todayUp, 5);
  EXPECT_EQ(timeline.value().points[6].proxyUpGb, 1.0);
}

}  // namespace
}  // namespace zelk
