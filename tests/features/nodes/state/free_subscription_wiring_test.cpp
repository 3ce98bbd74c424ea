/*
 * Runs the free import workflow, the choice of subscriptions to refresh and the timed flush of the
 * free catalog's outbox against fake tools, a fake clock and a local HTTP server. The import cases
 * go through a rig that first stores two subscriptions, then builds the holders, then the workflow
 * on top of them. Time moves only when a test advances the clock, and queued work is then drained
 * or waited for before results are read.
 */
#include <gtest/gtest.h>

#include "tests/features/nodes/support/holder_rig.h"

namespace zelk {
namespace {

using Json = nlohmann::ordered_json;
using test::HolderRig;
using test::socks;

// Two subscriptions on one local server; node 2 is in both.
struct ImportRig : HolderRig {
  test::LocalHttpServer server{[](const test::LocalHttpServer::Request& r) {
    const QString body = r.target.endsWith("/a")   ? socks(1) + QStringLiteral("\n") + socks(2)
                         : r.target.endsWith("/b") ? socks(2) + QStringLiteral("\n") + socks(3)
                                                   : QString();
    return test::LocalHttpServer::response(200, body.toUtf8(), "text/plain");
  }};
  std::int64_t a = 0;
  std::int64_t b = 0;
  std::unique_ptr<SidebarFreeImportWorkflow> workflow;

  // Both subscriptions are stored before makeHolders(), and the workflow comes last because it is
  // built from the holders. As a member of the derived rig it is also destroyed before them.
  ImportRig() {
    get(service->addSubscription(QStringLiteral("a"), server.origin() + QStringLiteral("/a"), 3600));
    // Keeps the two adds 5 ms apart on the fake clock. The lines below count on records() listing
    // a before b.
    clock.advance(Millis(5));
    get(service->addSubscription(QStringLiteral("b"), server.origin() + QStringLiteral("/b"), 3600));
    a = records()[0]["id"].get<std::int64_t>();
    b = records()[1]["id"].get<std::int64_t>();
    makeHolders();
    workflow = std::make_unique<SidebarFreeImportWorkflow>(*subscriptions, *nodes, clock);
  }
};

// Each row gets a fresh rig. A node without an entry in connections counts as failed: in the
// second row node 1 has none, so total is 3 but ok is 2.
TEST(SidebarFreeImportWorkflowTest, Outcomes) {
  struct Row {
    const char* name;
    std::map<std::int64_t, int> connections;
    std::vector<int> which;  // 0: a, 1: b
    SidebarFreeImportPhase phase;
    int total;
    int ok;
    int named;  // -1 none, 0 a, 1 b
    const char* error;
  };
  // In the first row, b gives nodes 2 and 3 and a gives 1 and 2; node 2 counts once, so total is
  // 3. Node 2 is fastest at 20 and belongs to both, yet a is named although the request lists b
  // first, so request order does not decide. A run where no node passes still ends as complete;
  // only an empty node set fails.
  const Row rows[] = {
      {"shared fastest names the first listed",
       {{1, 90}, {2, 20}, {3, 50}},
       {1, 0},
       SidebarFreeImportPhase::complete,
       3,
       3,
       0,
       nullptr},
      {"fastest only in b", {{3, 10}, {2, 40}}, {0, 1}, SidebarFreeImportPhase::complete, 3, 2, 1, nullptr},
      {"nothing passes", {}, {0}, SidebarFreeImportPhase::complete, 2, 0, -1, nullptr},
      {"no nodes",
       {},
       {},
       SidebarFreeImportPhase::failed,
       0,
       0,
       -1,
       "Bad state: No nodes were imported for testing"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ImportRig rig;
    rig.tools->connections = row.connections;
    SidebarFreeImportRequest request;
    for (int w : row.which) request.subscriptionIds.push_back(w == 0 ? rig.a : rig.b);
    rig.wait(rig.workflow->start(request));
    const SidebarFreeImportStatus status = rig.workflow->status().value();
    EXPECT_EQ(status.phase, row.phase);
    EXPECT_EQ(status.total, row.total);
    EXPECT_EQ(status.ok, row.ok);
    EXPECT_EQ(status.subscriptionId,
              row.named < 0 ? std::nullopt : std::optional<std::int64_t>(row.named == 0 ? rig.a : rig.b));
    // A null error leaves the status text unchecked for that row.
    if (row.error != nullptr) {
      EXPECT_EQ(status.error, QString::fromUtf8(row.error));
    }
  }
}

TEST(SidebarFreeImportWorkflowTest, WaitsForARunningTestThenGivesUp) {
  ImportRig rig;
  // The held result keeps the check of node 3 running, so the import has something to wait for.
  rig.tools->holdConnection = SharedResult<>();
  auto other = rig.nodes->testNodes({3});
  auto starting = rig.workflow->start({{rig.a}});
  // Read without draining events: start() must set the waiting phase before it returns.
  EXPECT_EQ(rig.workflow->status().value().phase, SidebarFreeImportPhase::waiting);
  rig.clock.advance(Millis(200 * 10));
  test::drainEvents();
  rig.tools->holdConnection->complete();
  // Clearing the hold lets the import's own connection tests run freely.
  rig.tools->holdConnection.reset();
  rig.wait(other);
  rig.wait(starting);
  EXPECT_EQ(rig.workflow->status().value().phase, SidebarFreeImportPhase::complete);

  rig.tools->holdConnection = SharedResult<>();
  auto stuck = rig.nodes->testNodes({3});
  auto giving = rig.workflow->start({{rig.a}});
  // 601 steps of 200 ms cover 120.2 s, and the loop stops early once the import gives up. Draining
  // after each step lets the work it triggered run before time moves again.
  for (int i = 0; i < 601 && !giving.isDone(); ++i) {
    rig.clock.advance(Millis(200));
    test::drainEvents();
  }
  rig.wait(giving);
  EXPECT_EQ(rig.workflow->status().value().phase, SidebarFreeImportPhase::failed);
  EXPECT_EQ(rig.workflow->status().value().error,
            QStringLiteral("Bad state: Another node check is still running"));
  // Released only after the import has failed, so the other check was still running throughout the
  // wait.
  rig.tools->holdConnection->complete();
  rig.wait(stuck);
}

TEST(SubscriptionRefreshWiringTest, OnlyBoundOrCurrentSubscriptionsAreEntries) {
  auto sub = [](std::int64_t id, const char* url) {
    NodeSubscription s;
    s.id = id;
    s.url = QString::fromUtf8(url);
    // All three share one interval, so only a binding or being current can tell them apart.
    s.autoUpdateInterval = 60;
    return s;
  };
  // The spaces around the second url are deliberate: the binding key below is made from the bare
  // url and must still match. Subscription 1 is neither bound nor current and drops out.
  const std::vector<NodeSubscription> subs = {sub(1, "http://a"), sub(2, " http://b "), sub(3, "http://c")};
  NodeGroup bound;
  bound.subscriptionBinding =
      SubscriptionBinding{{subscriptionSourceKey(2, QStringLiteral("http://b"))}, {}, {}};
  NodeGroup plain;
  const auto entries = SubscriptionRefreshSchedulerHolder::entries({bound, plain}, sub(3, "http://c"), subs);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].id, QStringLiteral("2"));
  EXPECT_EQ(entries[1].id, QStringLiteral("3"));
  EXPECT_FALSE(entries[0].flag);
  EXPECT_TRUE(SubscriptionRefreshSchedulerHolder::entries({plain}, std::nullopt, subs).empty());
}

// The outbox never empties and each send fails, so a second send shows that a failure does not
// stop the timer. The lambdas capture sends and outbox by reference, so both are declared before
// the holder.
TEST(FreeSubscriptionsHolderTest, FlushesNowAndEvery120sUntilDisposed) {
  FakeClock clock;
  int sends = 0;
  Json outbox = Json::array({Json{{"event_id", "e"}}});
  auto catalog = std::make_unique<FreeSubscriptionCatalog>(
      [] { return SharedResult<Json>::completed(Json::array()); },
      [] { return SharedResult<QString>::completed(QString()); }, [&](const QString&) { return outbox; },
      [&](const Json&) {
        ++sends;
        return SharedResult<>::failed(std::make_exception_ptr(std::runtime_error("down")));
      },
      [](const QString&, const Json&) { return SharedResult<>::completed(); });
  auto holder = std::make_unique<FreeSubscriptionsHolder>(std::move(catalog), clock);
  test::drainEvents();
  EXPECT_EQ(sends, 1);
  clock.advance(Millis(120'000));
  test::drainEvents();
  EXPECT_EQ(sends, 2);
  holder.reset();
  // Five more periods pass, and the count must stay at 2.
  clock.advance(Millis(600'000));
  test::drainEvents();
  EXPECT_EQ(sends, 2);
}

}  // namespace
}  // namespace zelk
