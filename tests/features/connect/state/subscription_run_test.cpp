#include <QSignalSpy>

#include "tests/features/connect/support/controller_rig.h"

namespace zelk {
namespace {

using test::ControllerRig;
using test::makeNode;
using Phase = SubscriptionConnectionPhase;

const QString kNonePassed = QStringLiteral(
    "No node in this subscription passed the connection test. Test again or switch subscriptions.");

// Every progress value the run published, in order.
struct PhaseLog {
  std::vector<SubscriptionConnectionProgress> seen;
  explicit PhaseLog(ConnectionOutletState& outlet) {
    QObject::connect(&outlet.subscriptionConnectionProgress(), &StateNotifier::changed,
                     [this, &outlet] { seen.push_back(outlet.subscriptionConnectionProgress().value()); });
  }
  std::vector<Phase> phases() const {
    std::vector<Phase> out;
    for (const auto& p : seen) {
      if (out.empty() || out.back() != p.phase) out.push_back(p.phase);
    }
    return out;
  }
};

TEST(SubscriptionRunTest, AStaleDownloadIsRefreshedTestedThenConnected) {
  ControllerRig rig;
  rig.nodes.setNodes({rig.tested(1, 90), rig.tested(2, 50)});
  rig.nodes.subscriptionList = {rig.subscription(1, {1, 2}, rig.clock.now() - std::chrono::hours(25))};
  rig.nodes.latencies = {{1, 70}, {2, 0}};
  auto& controller = rig.make();
  PhaseLog log(*rig.outlet);

  EXPECT_EQ(rig.outcome(controller.connectSubscription(rig.nodes.subscriptionList[0])), QString());
  EXPECT_EQ(log.phases(), (std::vector<Phase>{Phase::waiting, Phase::updating, Phase::waiting, Phase::testing,
                                              Phase::connecting, Phase::idle}));
  EXPECT_EQ(rig.nodes.refreshed, std::vector<std::int64_t>{1});
  EXPECT_TRUE(rig.core.runsNode(QStringLiteral("n1"))) << "the refresh made the old tests stale";
  EXPECT_EQ(rig.nodes.nodeId.value(), 1);
  EXPECT_EQ(rig.storage->lastNodeId(), 1);
  EXPECT_EQ(rig.outlet->selectedSubscriptionKey().value(),
            subscriptionSourceKey(1, rig.nodes.subscriptionList[0].url));
  EXPECT_TRUE(rig.outlet->currentSubscription().has_value());
}

TEST(SubscriptionRunTest, FreshTestsConnectTheFastestWithoutDownloadOrTest) {
  ControllerRig rig;
  rig.nodes.setNodes({rig.tested(1, 90), rig.tested(2, 50), rig.tested(3, 0)});
  rig.nodes.subscriptionList = {rig.subscription(1, {1, 2, 3}, rig.clock.now() - std::chrono::hours(1))};
  auto& controller = rig.make();
  PhaseLog log(*rig.outlet);
  EXPECT_EQ(rig.outcome(controller.connectSubscription(rig.nodes.subscriptionList[0])), QString());
  EXPECT_TRUE(rig.nodes.refreshed.empty());
  EXPECT_EQ(log.phases(), (std::vector<Phase>{Phase::waiting, Phase::connecting, Phase::idle}));
  EXPECT_TRUE(rig.core.runsNode(QStringLiteral("n2")));
}

TEST(SubscriptionRunTest, EveryCandidateFailingEndsFailedWithEveryResultRecorded) {
  ControllerRig rig;
  rig.nodes.setNodes({rig.tested(1, 90), rig.tested(2, 50)});
  rig.nodes.subscriptionList = {rig.subscription(1, {1, 2}, rig.clock.now() - std::chrono::hours(1))};
  rig.core.verifyDelay = [](const QString&) { return -1; };
  auto& controller = rig.make();
  EXPECT_EQ(rig.outcome(controller.connectSubscription(rig.nodes.subscriptionList[0])), kNonePassed);
  const auto progress = rig.outlet->subscriptionConnectionProgress().value();
  EXPECT_EQ(progress.phase, Phase::failed);
  EXPECT_EQ(progress.error, kNonePassed);
  EXPECT_EQ(rig.nodes.nodeList->at(0).latencyMs, 0);
  EXPECT_EQ(rig.nodes.nodeList->at(1).latencyMs, 0);
  EXPECT_EQ(rig.core.coreState.value().status, MihomoStatus::disconnected);
  EXPECT_FALSE(rig.outlet->speedTestProxyPort());
  EXPECT_FALSE(rig.outlet->sourceGeoProxyPort());
  EXPECT_TRUE(rig.hasLog(QStringLiteral("Subscription connection failed: ") + kNonePassed));
}

TEST(SubscriptionRunTest, FreshTestsWithoutASuccessTestAgain) {
  ControllerRig rig;
  rig.nodes.setNodes({rig.tested(1, 0), rig.tested(2, 0)});
  rig.nodes.subscriptionList = {rig.subscription(1, {1, 2}, rig.clock.now() - std::chrono::hours(1))};
  rig.nodes.latencies = {{2, 40}};
  auto& controller = rig.make();
  EXPECT_EQ(rig.outcome(controller.connectSubscription(rig.nodes.subscriptionList[0])), QString());
  EXPECT_TRUE(rig.core.runsNode(QStringLiteral("n2")));
}

TEST(SubscriptionRunTest, TheFrontProxyAndAnEditedEndpointAreNeverTried) {
  ControllerRig rig;
  rig.nodes.setNodes({rig.tested(1, 20), rig.tested(2, 30), rig.tested(3, 10)});
  const NodeSubscription sub = rig.subscription(1, {1, 2, 3}, rig.clock.now() - std::chrono::hours(1));
  rig.nodes.subscriptionList = {sub};
  test::settle(rig.storage->setFrontProxyNodeId(
      QStringLiteral("subscription:") + subscriptionSourceKey(sub.id, sub.url), 3));
  rig.core.verifyDelay = [](const QString&) { return -1; };
  auto& controller = rig.make();
  // Node 2's endpoint is edited while node 1 is being tried.
  int connects = 0;
  QObject::connect(&rig.nodes.nodeId, &StateNotifier::changed, [&] {
    if (rig.nodes.nodeId.value() && ++connects == 1) {
      std::vector<Node> edited = *rig.nodes.nodeList;
      edited[1].server = QStringLiteral("10.8.8.8");
      edited[1].link = QStringLiteral("socks5://10.8.8.8:1080#n2");
      rig.nodes.nodeList = edited;
    }
  });
  EXPECT_EQ(rig.outcome(controller.connectSubscription(sub)), kNonePassed);
  EXPECT_EQ(connects, 1) << "node 3 is the front proxy and node 2 was edited: only node 1 was tried";
  EXPECT_EQ(rig.nodes.nodeList->at(0).latencyMs, 0);
  EXPECT_EQ(rig.nodes.nodeList->at(1).latencyMs, 30);
  EXPECT_EQ(rig.nodes.nodeList->at(2).latencyMs, 10);
}

TEST(SubscriptionRunTest, TwoHundredMembersReportEveryFourth) {
  ControllerRig rig;
  std::vector<Node> nodes;
  std::vector<std::int64_t> ids;
  for (int i = 1; i <= 200; ++i) {
    nodes.push_back(makeNode(i));
    ids.push_back(i);
    rig.nodes.latencies[i] = i == 200 ? 30 : 0;
  }
  rig.nodes.setNodes(nodes);
  rig.nodes.subscriptionList = {rig.subscription(1, ids, rig.clock.now() - std::chrono::hours(1))};
  auto& controller = rig.make();
  PhaseLog log(*rig.outlet);
  EXPECT_EQ(rig.outcome(controller.connectSubscription(rig.nodes.subscriptionList[0])), QString());
  std::vector<std::int64_t> reported;
  for (const auto& p : log.seen) {
    if (p.phase == Phase::testing) reported.push_back(p.completed);
  }
  std::vector<std::int64_t> expected{0};
  for (int done = 4; done <= 200; done += 4) expected.push_back(done);
  EXPECT_EQ(reported, expected);
  EXPECT_EQ(subscriptionTestProgressStep(1), 1);
  EXPECT_EQ(subscriptionTestProgressStep(200), 4);
  EXPECT_EQ(subscriptionTestProgressStep(100000), 64);
}

TEST(SubscriptionRunTest, ASelectionDuringTheTestEndsTheRunQuietly) {
  ControllerRig rig;
  rig.nodes.setNodes({makeNode(1), makeNode(2), makeNode(9)});
  rig.nodes.subscriptionList = {rig.subscription(1, {1, 2}, rig.clock.now() - std::chrono::hours(1))};
  rig.nodes.latencies = {{1, 10}};
  SharedResult<> hold;
  rig.nodes.holdTest = hold;
  auto& controller = rig.make();
  SharedResult<> run = controller.connectSubscription(rig.nodes.subscriptionList[0]);
  ASSERT_TRUE(test::waitUntil(
      [&] { return rig.outlet->subscriptionConnectionProgress().value().phase == Phase::testing; }));
  SharedResult<> selecting = controller.selectNode(makeNode(9));
  test::drainEvents();
  hold.complete();
  EXPECT_EQ(rig.outcome(run), QString());
  EXPECT_EQ(rig.outcome(selecting), QString());
  EXPECT_EQ(rig.core.calls, QStringList{QStringLiteral("stop")}) << "the core the run stopped stays stopped";
  EXPECT_EQ(rig.outlet->subscriptionConnectionProgress().value(), SubscriptionConnectionProgress::idle());
  EXPECT_EQ(rig.nodes.nodeId.value(), 9);
  EXPECT_FALSE(rig.outlet->selectedSubscriptionKey().value());
}

TEST(SubscriptionRunTest, TwoConnectsInARowLeaveTheSecondRunning) {
  ControllerRig rig;
  rig.nodes.setNodes({rig.tested(1, 10)});
  rig.nodes.subscriptionList = {rig.subscription(1, {1}, rig.clock.now() - std::chrono::hours(1))};
  auto& controller = rig.make();
  rig.outlet->selectedSubscriptionKey().set(subscriptionSourceKey(1, rig.nodes.subscriptionList[0].url));
  SharedResult<> first = controller.connect();
  SharedResult<> second = controller.connect();
  EXPECT_EQ(rig.outcome(first), QString());
  EXPECT_EQ(rig.outcome(second), QString());
  EXPECT_EQ(rig.core.configurations, 1) << "the first run ended at its first check";
}

// A cancel (the run's Cancel, a disconnect, a node picked) must not wait for
// a long node test or a candidate's start to end: the run stops waiting at
// once, and what it left running reports nothing afterwards.
TEST(SubscriptionRunTest, ACancelEndsTheRunWithoutWaitingForItsWork) {
  enum class Held { test, start };
  enum class Cancel { disconnect, pickNode };
  for (const Held held : {Held::test, Held::start}) {
    for (const Cancel cancel : {Cancel::disconnect, Cancel::pickNode}) {
      SCOPED_TRACE(testing::Message() << (held == Held::test ? "node test" : "core start") << " held, "
                                      << (cancel == Cancel::disconnect ? "disconnect" : "node picked"));
      ControllerRig rig;
      rig.nodes.setNodes({rig.tested(1, 10), makeNode(2)});
      rig.nodes.subscriptionList = {rig.subscription(1, {1}, rig.clock.now() - std::chrono::hours(25))};
      rig.nodes.latencies = {{1, 30}};
      auto& controller = rig.make();
      rig.core.stopOvertakesStart = true;
      SharedResult<> hold;
      if (held == Held::test)
        rig.nodes.holdTest = hold;
      else
        rig.core.holdStart = hold;
      SharedResult<> run = controller.connectSubscription(rig.nodes.subscriptionList[0]);
      test::drainEvents();
      ASSERT_FALSE(run.isDone());

      SharedResult<> cancelling =
          cancel == Cancel::disconnect ? controller.disconnect() : controller.selectNode(makeNode(2));
      EXPECT_EQ(rig.outcome(cancelling), QString()) << "the cancel returned while the work still runs";
      if (held == Held::test) {
        EXPECT_FALSE(hold.isDone()) << "the node test still runs";
      }
      EXPECT_EQ(rig.outcome(run), QString());
      EXPECT_EQ(rig.outlet->subscriptionConnectionProgress().value(), SubscriptionConnectionProgress::idle());

      hold.complete();
      test::drainEvents();
      EXPECT_EQ(rig.outlet->subscriptionConnectionProgress().value(), SubscriptionConnectionProgress::idle());
      EXPECT_NE(rig.core.coreState.value().status, MihomoStatus::connected)
          << "the abandoned run brought no core up";
      if (cancel == Cancel::pickNode) {
        EXPECT_EQ(rig.nodes.nodeId.value(), 2) << "the pick stands";
      }
    }
  }
}

// Every way a run ends early cancels the handle its node test was given, so
// that the test's probe cores stop too; a test the run waited for to its end
// is never cancelled.
TEST(SubscriptionRunTest, EveryEarlyEndOfTheRunCancelsItsNodeTest) {
  const struct {
    const char* what;
    std::function<SharedResult<>(DesktopConnectionController&, ControllerRig&)> end;
  } rows[] = {
      {"cancel_or_disconnect", [](auto& c, auto&) { return c.disconnect(); }},
      {"node_picked", [](auto& c, auto&) { return c.selectNode(makeNode(2)); }},
      {"subscription_chosen",
       [](auto& c, auto& r) { return c.selectSubscription(r.nodes.subscriptionList[0]); }},
      {"newer_run", [](auto& c, auto& r) { return c.connectSubscription(r.nodes.subscriptionList[0]); }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    ControllerRig rig;
    rig.nodes.setNodes({makeNode(1), makeNode(2)});
    rig.nodes.subscriptionList = {rig.subscription(1, {1}, rig.clock.now() - std::chrono::hours(1))};
    SharedResult<> hold;
    rig.nodes.holdTest = hold;
    auto& controller = rig.make();
    SharedResult<> run = controller.connectSubscription(rig.nodes.subscriptionList[0]);
    ASSERT_TRUE(test::waitUntil(
        [&] { return rig.outlet->subscriptionConnectionProgress().value().phase == Phase::testing; }));
    ASSERT_EQ(rig.nodes.testCancels.size(), 1u);
    const CancelHandle handle = rig.nodes.testCancels[0];
    ASSERT_TRUE(handle);
    EXPECT_FALSE(handle->isCancelled());

    SharedResult<> ending = row.end(controller, rig);
    EXPECT_TRUE(handle->isCancelled()) << "cancelled as the run ended, not when its test ends";
    EXPECT_EQ(rig.outcome(run), QString());
    hold.complete();
    rig.outcome(ending);
    for (std::size_t i = 1; i < rig.nodes.testCancels.size(); ++i)
      EXPECT_FALSE(rig.nodes.testCancels[i]->isCancelled()) << "the newer run's own test";
  }
}

TEST(SubscriptionRunTest, ADisconnectOverlappingANewRunDoesNotStopIt) {
  ControllerRig rig;
  rig.nodes.setNodes({rig.tested(1, 10)});
  rig.nodes.subscriptionList = {rig.subscription(1, {1}, rig.clock.now() - std::chrono::hours(1))};
  auto& controller = rig.make();
  // The first run waits in its first stop of the core, which a cancel does
  // not cut short: the disconnect's cancel waits for it meanwhile.
  SharedResult<> hold;
  rig.core.holdStop = hold;
  SharedResult<> firstRun = controller.connectSubscription(rig.nodes.subscriptionList[0]);
  test::drainEvents();
  SharedResult<> disconnecting = controller.disconnect();  // waits for the chain
  SharedResult<> secondRun = controller.connectSubscription(rig.nodes.subscriptionList[0]);
  hold.complete();
  EXPECT_EQ(rig.outcome(disconnecting), QString());
  EXPECT_EQ(rig.outcome(firstRun), QString());
  EXPECT_EQ(rig.outcome(secondRun), QString());
  EXPECT_EQ(rig.core.coreState.value().status, MihomoStatus::connected);
  EXPECT_EQ(rig.historyClears, 0);
}

TEST(SubscriptionRunTest, ARecoveryRetriesOnceWithoutTheFailedEndpoint) {
  ControllerRig rig;
  Node twin = rig.tested(3, 5);
  twin.link = rig.tested(1, 10).link;  // same endpoint as node 1
  twin.server = rig.tested(1, 10).server;
  rig.nodes.setNodes({rig.tested(1, 10), rig.tested(2, 20), twin});
  rig.nodes.subscriptionList = {rig.subscription(1, {1, 2, 3}, rig.clock.now() - std::chrono::hours(1))};
  auto& controller = rig.make();
  ASSERT_EQ(rig.outcome(controller.connectSubscription(rig.nodes.subscriptionList[0])), QString());
  ASSERT_EQ(rig.nodes.nodeId.value(), 3) << "the fastest fresh node";

  MihomoState failing = rig.core.coreState.value();
  failing.status = MihomoStatus::recovering;
  failing.egressFailed = true;
  rig.core.coreState.set(failing);
  ASSERT_TRUE(test::waitUntil([&] {
    const auto due = rig.clock.nextDueIn();
    if (due) rig.clock.advance(*due);
    return rig.nodes.nodeId.value() == 2 && rig.core.coreState.value().status == MihomoStatus::connected;
  }));
  EXPECT_TRUE(rig.hasLog(QStringLiteral("Subscription exit failed; trying the next tested node")));
  EXPECT_EQ(rig.nodes.nodeList->at(2).latencyMs, 0) << "the failed node is recorded as failed";
  EXPECT_TRUE(rig.nodes.refreshed.empty());
}

}  // namespace
}  // namespace zelk
