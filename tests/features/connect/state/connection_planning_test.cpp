#include "tests/features/connect/support/controller_rig.h"

namespace zelk {
namespace {

using test::makeNode;
using Json = nlohmann::ordered_json;

std::vector<std::int64_t> idsOf(const std::vector<Node>& nodes) {
  std::vector<std::int64_t> ids;
  for (const Node& n : nodes) ids.push_back(n.id);
  return ids;
}

ProcessRule proxyRule(const QString& target, bool enabled = true) {
  return ProcessRule(QStringLiteral("app"), RuleMatchType::processName, QStringLiteral("app.exe"),
                     process_rules::RuleAction::proxy, target, std::nullopt, std::nullopt, enabled);
}

TEST(ConnectionPlanningTest, ScopeTakesWhatTheOutletAndTheRulesName) {
  std::vector<Node> nodes;
  for (int i = 1; i <= 6; ++i) nodes.push_back(makeNode(i));
  NodeGroup runtime;
  runtime.id = 10;
  runtime.name = QStringLiteral("outlet");
  runtime.nodeIds = {2};
  NodeGroup named;
  named.id = 11;
  named.name = QStringLiteral("streaming");
  named.nodeIds = {3, 4};
  NodeGroup other;
  other.id = 12;
  other.name = QStringLiteral("other");
  other.nodeIds = {6};
  struct Case {
    const char* name;
    std::vector<ProcessRule> rules;
    std::optional<std::int64_t> front;
    std::vector<std::int64_t> nodes;
    std::size_t groups;
  };
  const Case cases[] = {
      {"outlet only", {}, std::nullopt, {1, 2}, 1},
      {"front proxy always in", {}, 5, {1, 2, 5}, 1},
      {"a rule naming a group pulls its members",
       {proxyRule(QStringLiteral(" streaming "))},
       std::nullopt,
       {1, 2, 3, 4},
       2},
      {"a rule naming a node", {proxyRule(QStringLiteral("n6"))}, std::nullopt, {1, 2, 6}, 1},
      {"disabled or blank rules pull nothing",
       {proxyRule(QStringLiteral("n6"), false), proxyRule(QStringLiteral("  "))},
       std::nullopt,
       {1, 2},
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto scope = buildConnectionConfigurationScope({runtime, named, other}, nodes, c.front, c.rules,
                                                         runtime, makeNode(1));
    EXPECT_EQ(idsOf(scope.nodes), c.nodes);
    EXPECT_EQ(scope.groups.size(), c.groups);
  }
}

TEST(ConnectionPlanningTest, ProxyIdentitiesByPosition) {
  Node blank = makeNode(3);
  blank.link = QStringLiteral("   ");
  const std::vector<Node> nodes{makeNode(1), blank, makeNode(2)};
  struct Case {
    const char* name;
    const char* text;
    std::map<QString, std::int64_t> expected;
  };
  const Case cases[] = {
      {"pairs by position, blank links skipped",
       R"({"proxies":[{"name":"a"},{"name":"b"}]})",
       {{QStringLiteral("a"), 1}, {QStringLiteral("b"), 2}}},
      {"a different count gives nothing", R"({"proxies":[{"name":"a"}]})", {}},
      {"an entry without a text name is skipped",
       R"({"proxies":[{"name":5},{"name":"b"}]})",
       {{QStringLiteral("b"), 2}}},
      {"not JSON", "proxies: [a]", {}},
      {"not a map", "[1,2]", {}},
      {"proxies not a list", R"({"proxies":{"a":1}})", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(proxyNodeIdsFromConfig(QString::fromUtf8(c.text), nodes), c.expected);
  }
}

TEST(ConnectionPlanningTest, LatestGroupConnectionLeaf) {
  const std::map<QString, std::int64_t> ids{
      {QStringLiteral("a"), 1}, {QStringLiteral("b"), 2}, {QStringLiteral("x"), 9}};
  const std::set<std::int64_t> members{1, 2};
  const auto connection = [](Json chains, Json start) {
    Json c{{"chains", std::move(chains)}};
    if (!start.is_null()) c["start"] = std::move(start);
    return c;
  };
  struct Case {
    const char* name;
    Json answer;
    std::optional<QString> leaf;
  };
  const Case cases[] = {
      {"no connections list", Json{{"connections", nullptr}}, std::nullopt},
      {"not a map", Json::array(), std::nullopt},
      {"chains without a member are ignored",
       Json{{"connections", {connection({"x", "Proxy"}, "2026-01-01T00:00:09Z")}}}, std::nullopt},
      {"newest start wins across zones and nine-digit fractions",
       Json{{"connections",
             {connection({"a", "Proxy"}, "2026-01-01T08:00:00.000000001+08:00"),
              connection({"b", "Proxy"}, "2026-01-01T00:00:00.000001Z")}}},
       QStringLiteral("b")},
      {"equal starts keep the first",
       Json{{"connections",
             {connection(Json::array({"a"}), "2026-01-01T00:00:00Z"),
              connection(Json::array({"b"}), "2026-01-01T00:00:00Z")}}},
       QStringLiteral("a")},
      {"an unreadable start counts as the epoch",
       Json{{"connections",
             {connection(Json::array({"a"}), "yesterday"),
              connection(Json::array({"b"}), "1970-01-01T00:00:00.001Z")}}},
       QStringLiteral("b")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(latestGroupConnectionLeaf(c.answer, ids, members), c.leaf);
  }
}

TEST(ConnectionPlanningTest, GroupPreflightOrder) {
  FakeClock clock;
  const WallTime now = clock.now();
  NodeGroup group;
  group.id = 1;
  group.healthCheckUrl = QStringLiteral("http://127.0.0.1:1/h");
  const auto fresh = [&](std::int64_t id, int latency, QString url) {
    Node n = makeNode(id, latency);
    n.connectionTestedAt = now - std::chrono::minutes(5);
    n.connectionTestUrl = url;
    return n;
  };
  const QString own = group.healthCheckUrl;
  const std::vector<Node> nodes{
      makeNode(1, 0),                        // failed: rank 5
      makeNode(2, -1),                       // untested: rank 4
      fresh(3, 300, defaultNodeProbeUrl()),  // success for another URL: rank 3
      fresh(4, 200, own),                    // fresh: rank 1
      fresh(5, 100, own),                    // fresh and faster: rank 1
      makeNode(6, 50),                       // stale success: rank 3
      fresh(7, 900, own),                    // fresh and last picked: rank 0
      makeNode(8, -1),                       // untested, equal to 2: keeps order
  };
  group.nodeIds = {1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_EQ(idsOf(orderedNodeGroupCandidates(group, nodes, makeNode(7).link, now)),
            (std::vector<std::int64_t>{7, 5, 4, 6, 3, 2, 8, 1}));
  EXPECT_EQ(idsOf(orderedNodeGroupCandidates(group, nodes, makeNode(2).link, now)),
            (std::vector<std::int64_t>{5, 4, 7, 2, 6, 3, 8, 1}));

  const NodeGroup runtime = fastPreflightRuntimeGroup(group, nodes, 2, {5}, now);
  EXPECT_EQ(runtime.nodeIds, (std::vector<std::int64_t>{2, 4, 7}));
  EXPECT_EQ(runtime.id, group.id);
}

TEST(ConnectionPlanningTest, SubscriptionFreshness) {
  FakeClock clock;
  const WallTime now = clock.now();
  NodeSubscription sub;
  sub.id = 1;
  sub.nodeIds = {1, 2};
  const auto tested = [&](std::int64_t id, std::chrono::minutes ago, int latency = 50) {
    Node n = makeNode(id, latency);
    n.connectionTestedAt = now - ago;
    n.connectionTestUrl = defaultNodeProbeUrl();
    return n;
  };
  struct Case {
    const char* name;
    std::optional<WallTime> updatedAt;
    std::vector<Node> nodes;
    bool updateFresh;
    bool testsFresh;
  };
  const Case cases[] = {
      {"never downloaded", std::nullopt, {tested(1, std::chrono::minutes(1))}, false, false},
      {"downloaded in the future",
       now + std::chrono::minutes(1),
       {tested(1, std::chrono::minutes(1))},
       false,
       false},
      {"fresh update, every member tested after it",
       now - std::chrono::minutes(30),
       {tested(1, std::chrono::minutes(10)), tested(2, std::chrono::minutes(20))},
       true,
       true},
      {"a member tested before the update",
       now - std::chrono::minutes(30),
       {tested(1, std::chrono::minutes(10)), tested(2, std::chrono::minutes(40))},
       true,
       false},
      {"no member left", now - std::chrono::minutes(30), {}, true, false},
      {"update a day old", now - std::chrono::hours(24), {tested(1, std::chrono::minutes(1))}, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sub.updatedAt = c.updatedAt;
    EXPECT_EQ(subscriptionUpdateIsFresh(sub, now), c.updateFresh);
    EXPECT_EQ(subscriptionTestsAreFresh(sub, c.nodes, now), c.testsFresh);
  }
  Node disabled = tested(2, std::chrono::minutes(1), 5);
  disabled.status = NodeStatus::disabled;
  EXPECT_EQ(
      idsOf(orderedSubscriptionCandidates(
          sub, {tested(1, std::chrono::minutes(1), 80), disabled, tested(3, std::chrono::minutes(1), 1)},
          now)),
      std::vector<std::int64_t>{1});
}

}  // namespace
}  // namespace zelk
