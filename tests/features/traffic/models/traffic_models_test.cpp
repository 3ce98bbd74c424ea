/*
 * Checks the figures behind the traffic display: rates taken from two successive connection
 * snapshots, a history of fixed length, and the sums of a daily timeline. The sampler keeps the
 * last counters of each connection by id, so the order of sample() and clear() calls decides what
 * counts as growth.
 */
#include <gtest/gtest.h>

#include "features/traffic/models/traffic_history.h"
#include "features/traffic/models/traffic_summary.h"

namespace zelk {
namespace {

const WallTime kStart{std::chrono::seconds(1'800'000'000)};
constexpr std::int64_t kMiB = 1048576;

Connection conn(QString id, QStringList chains, std::int64_t up, std::int64_t down) {
  Connection c;
  c.id = std::move(id);
  c.chains = std::move(chains);
  c.upload = up;
  c.download = down;
  return c;
}

ConnectionsSnapshot snap(std::vector<Connection> list) { return ConnectionsSnapshot{std::move(list), 0, 0}; }

TEST(RoutedTrafficSamplerTest, SplitsRatesByOutbound) {
  struct Case {
    const char* name;
    Connection before;
    Connection after;
    // In order: direct, proxied, proxied upload and proxied download, in MiB per second. The
    // direct case gains 0.5 MiB up and 1 MiB down, so 1.5 MiB over 1.5 s gives 1.0.
    RoutedTrafficRate rate;
  } cases[] = {
      {"3 MiB proxied download over 1.5 s",
       conn("p", {"HK", "Proxy"}, 0, 0),
       conn("p", {"HK", "Proxy"}, 0, 3 * kMiB),
       {0, 2.0, 0, 2.0}},
      {"direct in lower case counts as direct",
       conn("d", {"direct"}, 0, 0),
       conn("d", {"direct"}, kMiB / 2, kMiB),
       {1.0, 0, 0, 0}},
      {"REJECT-DROP counts nowhere",
       conn("r", {"REJECT-DROP"}, 0, 0),
       conn("r", {"REJECT-DROP"}, kMiB, kMiB),
       {0, 0, 0, 0}},
      {"an empty chain counts nowhere", conn("e", {}, 0, 0), conn("e", {}, kMiB, kMiB), {0, 0, 0, 0}},
      {"a counter that went down gives 0",
       conn("p", {"HK"}, 5000, 5000),
       conn("p", {"HK"}, 300, 300),
       {0, 0, 0, 0}},
      {"proxied upload", conn("p", {"HK"}, 0, 0), conn("p", {"HK"}, 3 * kMiB, 0), {0, 2.0, 2.0, 0}},
      {"an empty id is skipped", conn("", {"HK"}, 0, 0), conn("", {"HK"}, kMiB, kMiB), {0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh sampler per case, because ids such as "p" return in later cases and old counters
    // would be taken as their baseline.
    RoutedTrafficSampler sampler;
    EXPECT_EQ(sampler.sample(snap({c.before}), kStart), RoutedTrafficRate{}) << "the first sample is zeros";
    EXPECT_EQ(sampler.sample(snap({c.after}), kStart + std::chrono::milliseconds(1500)), c.rate);
  }
}

TEST(RoutedTrafficSamplerTest, ANewConnectionAndAClearStartFromZero) {
  RoutedTrafficSampler sampler;
  sampler.sample(snap({conn("a", {"HK"}, 0, 0)}), kStart);
  // "b" appears for the first time: no delta yet; "a" ended and is forgotten.
  EXPECT_EQ(sampler.sample(snap({conn("b", {"HK"}, 0, kMiB)}), kStart + std::chrono::seconds(1)),
            RoutedTrafficRate{});
  // "a" was missing from the snapshot before, so its 1 MiB has no baseline and counts as a first
  // sight.
  EXPECT_EQ(sampler.sample(snap({conn("a", {"HK"}, 0, kMiB)}), kStart + std::chrono::seconds(2)),
            RoutedTrafficRate{});
  sampler.clear();
  // Without the clear this would be 8 MiB of growth within one second.
  EXPECT_EQ(sampler.sample(snap({conn("a", {"HK"}, 0, 9 * kMiB)}), kStart + std::chrono::seconds(3)),
            RoutedTrafficRate{});
  // Counters near the 64-bit limit neither overflow nor go negative.
  const std::int64_t top = std::numeric_limits<std::int64_t>::max();
  // Upload and download both grow by almost the whole 64-bit range, so adding them as integers
  // would overflow.
  EXPECT_GT(sampler.sample(snap({conn("a", {"HK"}, top, top)}), kStart + std::chrono::seconds(4)).proxied, 0);
}

TEST(TrafficHistoryTest, FixedLengthAverageAndPeak) {
  const TrafficHistory empty = TrafficHistory::empty();
  EXPECT_EQ(empty.direct.size(), 60u);
  EXPECT_EQ(empty.proxiedDown.size(), 60u);
  EXPECT_FALSE(empty.updatedAt);
  EXPECT_EQ(empty.average(), 0);
  EXPECT_EQ(empty.peak(), 0);
  EXPECT_EQ(TrafficHistory{}.peak(), 0);
  EXPECT_EQ(TrafficHistory{}.average(), 0);

  std::vector<double> values = empty.direct;
  values = appendSample(values, 3.0);
  values = appendSample(values, 1.0);
  ASSERT_EQ(values.size(), 60u);
  EXPECT_EQ(values.back(), 1.0);
  // Appending drops the oldest value at the front, so 3.0 has moved from the last slot to the one
  // before.
  EXPECT_EQ(values[58], 3.0);
  TrafficHistory h = empty;
  h.direct = values;
  h.proxied = appendSample(empty.proxied, 2.0);
  // Direct and proxied add up slot by slot: 3 + 0, then 1 + 2, so the peak is 3. The average
  // spreads the sum of 6 over the 60 slots, idle ones included.
  EXPECT_DOUBLE_EQ(h.peak(), 3.0);
  EXPECT_DOUBLE_EQ(h.average(), 6.0 / 60);
  // An overlong input is cut down to 60, not just shortened by one.
  EXPECT_EQ(appendSample(std::vector<double>(70, 1.0), 2.0).size(), 60u);
}

TEST(TrafficTimelineTest, DerivedFigures) {
  TrafficTimeline none;
  EXPECT_EQ(none.totalGb(), 0);
  EXPECT_EQ(none.peakGb(), 0);
  EXPECT_EQ(none.averageGb(), 0);
  TrafficTimeline zeros{std::vector<TrafficTimelinePoint>(7)};
  EXPECT_EQ(zeros.totalGb(), 0);
  EXPECT_EQ(zeros.averageGb(), 0);
  // The days sum to 1.5, 0 and 3.0 GB. The idle day counts in the average: 4.5 / 3 = 1.5.
  TrafficTimeline week{{{"2026-12-08", 1.0, 0.5}, {"2026-12-09", 0, 0}, {"2026-12-10", 2.0, 1.0}}};
  EXPECT_DOUBLE_EQ(week.totalGb(), 4.5);
  EXPECT_DOUBLE_EQ(week.peakGb(), 3.0);
  EXPECT_DOUBLE_EQ(week.averageGb(), 1.5);
}

}  // namespace
}  // namespace zelk
