/*
 * Runs the node and subscription holders over scripted testers and a fake clock, and checks both
 * what they show and what the box keeps. A typical test seeds records, scripts the tools, calls
 * makeHolders(), starts an operation, drives it to its end, then compares node() with stored().
 * Tests of overlapping work set a hold on the tools first, so an operation stops midway until the
 * test completes it. A few tests need no holder: they check the progress steps, the filter and the
 * search index on plain values.
 */
#include <gtest/gtest.h>

#include "features/nodes/services/node_connection_key.h"
#include "features/nodes/state/node_search_index.h"
#include "tests/features/nodes/support/holder_rig.h"

namespace zelk {
namespace {

using Json = nlohmann::ordered_json;
using test::HolderRig;
using test::seedNodes;
using test::socks;

std::vector<std::int64_t> listedIds(const std::vector<Node>& nodes) {
  std::vector<std::int64_t> ids;
  for (const Node& n : nodes) ids.push_back(n.id);
  return ids;
}

// The expected points are 1, 2, 64 and 64 apart, so the step grows with the total and no longer
// grows between 3200 and 5000.
TEST(NodesNotifierTest, ProgressPublishingPoints) {
  struct Row {
    int total;
    std::vector<int> published;  // the first few points, then the last
  };
  const Row rows[] = {{30, {1, 2, 3}}, {100, {2, 4, 6}}, {3200, {64, 128, 192}}, {5000, {64, 128, 192}}};
  for (const Row& row : rows) {
    std::vector<int> points;
    for (int done = 1; done <= row.total; ++done)
      if (shouldPublishTestProgress(done, row.total)) points.push_back(done);
    // Each total has to give at least three points, or begin() + 3 would run past the end.
    EXPECT_EQ(std::vector<int>(points.begin(), points.begin() + 3), row.published) << row.total;
    // 5000 is not a multiple of 64 (78 * 64 = 4992), so its last point shows that the finish is
    // published outside the regular step.
    EXPECT_EQ(points.back(), row.total);
  }
  EXPECT_TRUE(shouldPublishTestProgress(99, 99));
}

TEST(NodesNotifierTest, CombinedTestPublishesProgressAndAppliesResults) {
  // With 30 nodes the publishing step is 1, so each result is a change of its own. A seed of 100
  // would publish every second result and the count below would no longer fit.
  HolderRig rig(seedNodes(30));
  rig.makeHolders();
  for (int i = 1; i <= 30; ++i) {
    rig.tools->pings[i] = 5;
    // Even ids answer with 100 + i, so node 2 gets 102. Odd ids answer 0, which the holder turns
    // into the unreachable status.
    rig.tools->connections[i] = i % 2 == 0 ? 100 + i : 0;
  }
  std::vector<NodeTestProgress> seen;
  // Connected before the test starts, so the change that marks the start is counted too.
  QObject::connect(&rig.nodes->testProgress(), &StateNotifier::changed,
                   [&] { seen.push_back(rig.nodes->testProgress().value()); });
  rig.wait(rig.nodes->testAll());
  // start, 30 ping points, 30 connection points, stop
  EXPECT_EQ(seen.size(), 62u);
  EXPECT_FALSE(rig.nodes->testProgress().value().isRunning);
  EXPECT_EQ(rig.node(2)->latencyMs, 102);
  EXPECT_EQ(rig.node(2)->status, NodeStatus::active);
  EXPECT_EQ(rig.node(1)->status, NodeStatus::unreachable);
  // stored() keeps the list order, so index 1 is node 2.
  EXPECT_EQ(rig.stored()[1].latencyMs, 102);  // written too
}

TEST(NodesNotifierTest, SecondTestIgnoredAndEditedNodeGetsNoResult) {
  HolderRig rig(seedNodes(2));
  rig.makeHolders();
  rig.tools->connections = {{1, 50}, {2, 60}};
  // Set before the test starts, because the fake looks at the hold when its connection run begins.
  rig.tools->holdConnection = SharedResult<>();
  auto first = rig.nodes->testNodes({1, 2});
  // The list itself is not needed. Waiting for it turns the event loop, which lets the started
  // test go on to its hold.
  rig.drive(rig.service->listNodes());
  ASSERT_TRUE(rig.nodes->testProgress().value().isRunning);
  // One test runs at a time: while the first is held, a further call is dropped and not queued.
  // The unknown id 99 below is dropped in the same way.
  auto second = rig.nodes->testPingNodes({1});
  ASSERT_TRUE(second.isDone());  // returns at once
  auto ignored = rig.nodes->testNodes({99});
  ASSERT_TRUE(ignored.isDone());
  // Node 1 moves to another server meanwhile.
  rig.wait(rig.nodes->updateNode(1, socks(77), QStringLiteral("moved")));
  rig.tools->holdConnection->complete();
  rig.wait(first);
  // The tester did answer 50 for node 1, but that was measured on the old link. The node keeps the
  // seeded -1, while the untouched node 2 takes its 60.
  EXPECT_EQ(rig.node(1)->latencyMs, -1);
  EXPECT_EQ(rig.node(1)->name, QStringLiteral("moved"));
  EXPECT_EQ(rig.node(2)->latencyMs, 60);
  // This one run is the ping half of the first test; the dropped ping call added none.
  EXPECT_EQ(rig.tools->pingRuns, 1);
}

// The results of a test are written in the service's queue; when the holder
// is gone by the time their step runs, the step writes nothing and leaves the
// holder (and its clock) alone.
TEST(NodesNotifierTest, AResultWriteQueuedBeforeTheHolderEndedWritesNothing) {
  HolderRig rig(seedNodes(2));
  rig.makeHolders();
  rig.tools->connections = {{1, 50}};
  rig.tools->holdConnection = SharedResult<>();
  auto testing = rig.nodes->testNodes({1});
  rig.drive(rig.service->listNodes());
  ASSERT_TRUE(rig.nodes->testProgress().value().isRunning);
  // A write of the service's own holds the queue while the results arrive.
  auto renaming =
      rig.service->editStoredNodes([](std::vector<Node> latest) -> std::optional<std::vector<Node>> {
        // Index 1 is node 2, so this write and the test result for node 1 touch different nodes
        // and can be told apart afterwards.
        latest[1].name = QStringLiteral("renamed");
        return latest;
      });
  // The rename must still be pending here, or the results would have nothing to queue behind.
  ASSERT_FALSE(renaming.isDone());
  rig.tools->holdConnection->complete();
  // The holders end in the reverse of the order they were made, since groups refers to
  // subscriptions and subscriptions refers to nodes. The event loop is not driven between
  // completing the hold and these resets.
  rig.groups.reset();
  rig.subscriptions.reset();
  rig.nodes.reset();
  rig.get(renaming);
  // Another pass through the service after the rename gives a result step queued behind it the
  // chance to run before the box is checked.
  rig.drive(rig.service->listNodes());
  EXPECT_EQ(rig.stored()[0].latencyMs, -1);
  EXPECT_FALSE(rig.stored()[0].connectionTestedAt);
  EXPECT_EQ(rig.stored()[1].name, QStringLiteral("renamed"));
}

TEST(NodesNotifierTest, PingOnlyChangesOnlyThePing) {
  HolderRig rig(seedNodes(1));
  rig.makeHolders();
  rig.tools->pings = {{1, 33}};
  // No connection result is scripted or asked for, so the status and the connection time must stay
  // as seeded.
  rig.wait(rig.nodes->testPingNodes({1}));
  EXPECT_EQ(rig.node(1)->pingLatencyMs, 33);
  EXPECT_EQ(rig.node(1)->status, NodeStatus::unknown);
  EXPECT_FALSE(rig.node(1)->connectionTestedAt);
}

// The lookup count is the measure here. Lookups are waited for through ipLookupsIdle(), apart from
// the recording of results, so each count is read after they have ended.
TEST(NodesNotifierTest, IpLookupRunsOncePerLinkEverySixHours) {
  HolderRig rig(seedNodes(2));
  rig.makeHolders();
  rig.tools->ipInfo = NodeIPBrowserResult{QStringLiteral("idc"), 20, QStringLiteral("ping0")};
  rig.wait(rig.nodes->recordConnectionTestResults({{1, 80}, {2, 0}}, std::nullopt));
  rig.wait(rig.nodes->ipLookupsIdle());
  EXPECT_EQ(rig.tools->lookups, 1);  // the failed node is not looked up
  EXPECT_EQ(rig.node(1)->ipType, NodeIpType::idc);
  EXPECT_EQ(rig.node(1)->riskScore, 20);

  // Nothing found for node 2 later; a second test within 6 hours looks up nothing.
  rig.tools->ipInfo.reset();
  rig.wait(rig.nodes->recordConnectionTestResults({{2, 80}}, std::nullopt));
  rig.wait(rig.nodes->ipLookupsIdle());
  // The lookup ran but found nothing. It still starts the six hours, which is why the next result
  // for node 2 leaves the count at 2.
  EXPECT_EQ(rig.tools->lookups, 2);
  rig.wait(rig.nodes->recordConnectionTestResults({{2, 90}}, std::nullopt));
  rig.wait(rig.nodes->ipLookupsIdle());
  EXPECT_EQ(rig.tools->lookups, 2);
  // Only the fake clock moves. Six hours on, the same link is due again and the count goes to 3.
  rig.clock.advance(std::chrono::hours(6));
  rig.wait(rig.nodes->recordConnectionTestResults({{2, 90}}, std::nullopt));
  rig.wait(rig.nodes->ipLookupsIdle());
  EXPECT_EQ(rig.tools->lookups, 3);
}

TEST(NodesNotifierTest, RefreshStopsAnEnrichmentAndDoesItAgain) {
  HolderRig rig(seedNodes(3));
  rig.tools->country = QStringLiteral("SG");
  // The hold has to be in place before makeHolders(), because the holders start the enrichment on
  // their own.
  rig.tools->holdCountry = SharedResult<>();
  rig.makeHolders();
  test::drainEvents();  // the enrichment starts and waits on its lookups
  const auto before = rig.nodes->enrichmentGeneration();
  auto refreshing = rig.nodes->refresh();
  rig.wait(refreshing);
  // A higher generation marks the earlier enrichment as replaced, even though its lookups are
  // still waiting.
  EXPECT_GT(rig.nodes->enrichmentGeneration(), before);
  rig.tools->holdCountry->complete();
  // Index 2 is node 3, the last of the list. The enrichment is not tied to the refresh result, so
  // the test polls the box for it.
  ASSERT_TRUE(test::waitUntil([&] { return rig.stored()[2].country == QStringLiteral("SG"); }));
  EXPECT_EQ(rig.node(1)->country, QStringLiteral("SG"));
}

// The named nodes give up their places and fill them again in the order given; the others stay.
// For {4, 2} the places are the second and fourth, so 1, 2, 3, 4 becomes 1, 4, 3, 2. For {9, 3, 1}
// the unknown 9 drops out and 3 and 1 share the first and third places.
TEST(NodesNotifierTest, ReorderCases) {
  struct Row {
    const char* name;
    std::vector<std::int64_t> ids;
    std::vector<std::int64_t> expected;
  };
  const Row rows[] = {
      {"moved ids take the moved places", {4, 2}, {1, 4, 3, 2}},
      {"deleted ids are ignored", {9, 3, 1}, {3, 2, 1, 4}},
      {"one id changes nothing", {2}, {1, 2, 3, 4}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    HolderRig rig(seedNodes(4));
    rig.makeHolders();
    rig.wait(rig.nodes->reorderNodes(row.ids));
    EXPECT_EQ(listedIds(rig.nodes->list()), row.expected);
    EXPECT_EQ(listedIds(rig.stored()), row.expected);
  }
}

TEST(NodesNotifierTest, DeletingTheSelectedNodeClearsTheSelection) {
  HolderRig rig(seedNodes(2));
  // Stored before the holders are made, since they take the selection from storage when they are
  // built.
  test::settle(rig.storage->setLastNodeId(2));
  rig.makeHolders();
  EXPECT_EQ(rig.nodes->currentNode()->id, 2);
  rig.wait(rig.nodes->deleteNode(1));
  // Deleting another node must leave the selection alone.
  EXPECT_EQ(rig.nodes->currentNodeId().value(), 2);
  rig.wait(rig.nodes->deleteNode(2));
  // The selection has to go both from the holder and from storage, or the next start would select
  // a node that no longer exists.
  EXPECT_FALSE(rig.nodes->currentNodeId().value());
  EXPECT_FALSE(rig.storage->lastNodeId());
}

TEST(NodesNotifierTest, FilterCases) {
  auto make = [](std::int64_t id, NodeProtocol protocol, const char* name, NodeIpType type) {
    Node node;
    node.id = id;
    node.protocol = protocol;
    node.name = QString::fromUtf8(name);
    // The server carries the id, so the query "h3." can match node 3 by server alone.
    node.server = QStringLiteral("h%1.example").arg(id);
    node.ipType = type;
    return node;
  };
  const std::vector<Node> nodes = {make(1, NodeProtocol::vlessVision, "Tokyo", NodeIpType::idc),
                                   make(2, NodeProtocol::vlessReality, "Osaka", NodeIpType::home),
                                   make(3, NodeProtocol::trojan, "Paris", NodeIpType::idc),
                                   make(4, NodeProtocol::socks5, "École Ünïon", NodeIpType::home)};
  struct Row {
    const char* name;
    NodesFilter filter;
    std::vector<std::int64_t> expected;
  };
  // A node has to pass every part of a filter that is set. "O" occurs in Tokyo, Osaka and École,
  // but with the home type only nodes 2 and 4 are left.
  const Row rows[] = {
      {"empty filter", {}, {1, 2, 3, 4}},
      {"query in another case", {QStringLiteral("tOKYO"), std::nullopt, std::nullopt}, {1}},
      {"accented letters in another case", {QString::fromUtf8("ÉCOLE ÜN"), std::nullopt, std::nullopt}, {4}},
      {"query and ip type", {QStringLiteral("O"), NodeIpType::home, std::nullopt}, {2, 4}},
      {"nothing passes", {QStringLiteral("zz"), std::nullopt, std::nullopt}, {}},
      {"vless vision admits reality", {QString(), std::nullopt, NodeProtocol::vlessVision}, {1, 2}},
      {"query by protocol label", {QStringLiteral("VLESS"), std::nullopt, std::nullopt}, {1, 2}},
      {"query by server", {QStringLiteral("h3."), std::nullopt, std::nullopt}, {3}},
      {"ip type", {QString(), NodeIpType::idc, std::nullopt}, {1, 3}},
  };
  // The nodes page's index, made once per list, keeps exactly the same nodes.
  const NodeSearchIndex index(std::make_shared<const std::vector<Node>>(nodes));
  for (const Row& row : rows) {
    EXPECT_EQ(listedIds(filterNodes(nodes, row.filter)), row.expected) << row.name;
    // One flag per list position, not per id, so the flags are read next to index.at(i).
    const std::vector<char> passing = index.passing(row.filter);
    std::vector<std::int64_t> kept;
    for (int i = 0; i < index.size(); ++i) {
      if (passing[std::size_t(i)]) kept.push_back(index.at(i).id);
    }
    EXPECT_EQ(kept, row.expected) << row.name;
  }
}

// With ids 7, 8, 7 the later 7 is at position 2, yet the first position, 0, is returned. An id
// that is absent gives -1.
TEST(NodesNotifierTest, SearchIndexFindsTheFirstNodeOfAnId) {
  std::vector<Node> nodes(3);
  nodes[0].id = 7;
  nodes[1].id = 8;
  nodes[2].id = 7;
  const NodeSearchIndex index(std::make_shared<const std::vector<Node>>(nodes));
  EXPECT_EQ(index.positionOf(7), 0);
  EXPECT_EQ(index.positionOf(8), 1);
  EXPECT_EQ(index.positionOf(9), -1);
}

TEST(SubscriptionsNotifierTest, RefreshesOfOneIdShareOneDownload) {
  HolderRig rig;
  int requests = 0;
  bool fail = false;
  test::LocalHttpServer server([&](const test::LocalHttpServer::Request&) {
    ++requests;
    // The failing answer is still a 200, so the refresh fails because the body holds no node links
    // and not because of the status.
    if (fail) return test::LocalHttpServer::response(200, "nothing here", "text/plain");
    return test::LocalHttpServer::response(200, (socks(1) + QStringLiteral("\n") + socks(2)).toUtf8(),
                                           "text/plain");
  });
  rig.get(rig.service->addSubscription(QStringLiteral("s"), server.origin(), 3600));
  Json stored = rig.records()[0];
  // The records with ids 0 and -3 are put beside the real one to show that the holder lists only
  // the record with a positive id.
  rig.putRecords({stored, Json{{"id", 0}, {"url", "http://zero"}}, Json{{"id", -3}}});
  rig.makeHolders();
  ASSERT_EQ(rig.subscriptions->subscriptions().value().size(), 1u);
  const std::int64_t id = rig.subscriptions->subscriptions().value()[0].id;
  EXPECT_EQ(rig.subscriptions->subscriptionNodeIds().value(), (std::set<std::int64_t>{1, 2}));

  // Adding the subscription made a download of its own, so the count starts again from zero.
  requests = 0;
  auto a = rig.subscriptions->refreshSubscription(id);
  auto b = rig.subscriptions->refreshSubscription(id);
  // Both calls hand out the same shared result while the download is under way.
  EXPECT_EQ(a, b);
  rig.wait(a);
  EXPECT_EQ(requests, 1);
  rig.wait(rig.subscriptions->refreshSubscription(id));
  EXPECT_EQ(requests, 2);

  fail = true;
  auto failing = rig.subscriptions->refreshSubscription(id);
  // drive() only reports that the result is done; wait() would rethrow the failure and end the
  // test here.
  ASSERT_TRUE(rig.drive(failing));
  EXPECT_TRUE(failing.isFailed());
  fail = false;
  rig.wait(rig.subscriptions->refreshSubscription(id));  // a new download, not the failed one
  // The four are the shared download, the second refresh, the failed one and this one.
  EXPECT_EQ(requests, 4);

  rig.wait(rig.subscriptions->deleteSubscription(id));
  EXPECT_TRUE(rig.subscriptions->subscriptionNodeIds().value().empty());
  // The subscription's nodes go with it, and the list held no others.
  EXPECT_TRUE(rig.nodes->list().empty());
}

}  // namespace
}  // namespace zelk
