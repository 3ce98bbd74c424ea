#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "features/nodes/services/node_probe_queue.h"
#include "tests/support/task_runner.h"

namespace zelk {
namespace {

// Runs whose end the test decides: each waits for its own gate.
struct GatedRuns {
  explicit GatedRuns(int n) : gates(n) {}
  std::vector<SharedResult<bool>> gates;  // true: succeed, false: fail
  QList<int> taken;
  int inFlight = 0;
  int mostInFlight = 0;

  std::function<QCoro::Task<>(const int&)> run() {
    return [this](const int& item) -> QCoro::Task<> { return one(item); };
  }
  QCoro::Task<> one(int item) {
    taken << item;
    mostInFlight = std::max(mostInFlight, ++inFlight);
    SharedResult<bool> gate = gates[static_cast<std::size_t>(item)];
    const bool ok = co_await gate;
    --inFlight;
    if (!ok) throw std::runtime_error("probe " + std::to_string(item) + " failed");
  }
  static QList<int> items(int n) {
    QList<int> out;
    for (int i = 0; i < n; ++i) out << i;
    return out;
  }
};

TEST(ForEachNodeProbe, StartsOneWorkerPerItemUpToTenAndTakesItemsInOrder) {
  const struct {
    int items;
    int workers;
  } rows[] = {{0, 0}, {3, 3}, {10, 10}, {25, 10}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.items);
    GatedRuns runs(row.items);
    auto all = SharedResult<>::run(forEachNodeProbe<int>(GatedRuns::items(row.items), runs.run()));
    EXPECT_EQ(runs.inFlight, row.workers);
    EXPECT_EQ(all.isDone(), row.items == 0);
    // Finish them back to front where possible, so order of taking is not
    // order of finishing.
    while (!all.isDone()) {
      for (int i = row.items - 1; i >= 0; --i) {
        if (runs.taken.contains(i) && !runs.gates[i].isDone()) {
          runs.gates[i].complete(true);
          break;
        }
      }
      test::drainEvents();
    }
    EXPECT_FALSE(all.isFailed());
    EXPECT_EQ(runs.taken, GatedRuns::items(row.items));
    EXPECT_LE(runs.mostInFlight, 10);
  }
}

TEST(ForEachNodeProbe, StopsTakingItemsAfterTheFirstFailureAndReportsIt) {
  GatedRuns runs(25);
  auto all = SharedResult<>::run(forEachNodeProbe<int>(GatedRuns::items(25), runs.run()));
  runs.gates[0].complete(true);  // worker takes item 10
  runs.gates[3].complete(false);
  runs.gates[5].complete(false);  // a later failure is not the one reported
  EXPECT_FALSE(all.isDone());     // the others still finish their runs
  for (int i = 0; i <= 10; ++i) runs.gates[i].complete(true);
  ASSERT_TRUE(test::settle(all));
  EXPECT_EQ(runs.taken, GatedRuns::items(11));
  try {
    all.get();
    FAIL() << "no failure reported";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "probe 3 failed");
  }
}

TEST(ForEachNodeProbe, ACancelStopsTakingItemsAndTheCallEndsWithTheRunsInFlight) {
  GatedRuns runs(25);
  auto cancel = std::make_shared<CancelToken>();
  auto all = SharedResult<>::run(forEachNodeProbe<int>(GatedRuns::items(25), runs.run(), 10, cancel));
  runs.gates[0].complete(true);  // worker takes item 10
  cancel->cancel();
  // The owner ends the runs in flight; none of their workers takes another item.
  for (int i = 1; i <= 10; ++i) runs.gates[i].complete(true);
  ASSERT_TRUE(test::settle(all));
  EXPECT_EQ(runs.taken, GatedRuns::items(11));
  EXPECT_EQ(runs.inFlight, 0);
}

}  // namespace
}  // namespace zelk
