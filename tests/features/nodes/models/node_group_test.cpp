#include <gtest/gtest.h>

#include "features/nodes/models/node_group.h"

namespace zelk {
namespace {

using json = nlohmann::ordered_json;

Node node(std::int64_t id, int latency = -1, int ping = -1) {
  Node n;
  n.id = id;
  n.latencyMs = latency;
  n.pingLatencyMs = ping;
  n.link = QStringLiteral("socks5://h%1.example.com").arg(id);
  return n;
}

std::vector<std::int64_t> ids(const std::vector<Node>& nodes) {
  std::vector<std::int64_t> out;
  for (const Node& n : nodes) out.push_back(n.id);
  return out;
}

TEST(NodeSubscription, ReadsStoredRecords) {
  const auto s =
      NodeSubscription::fromJson(json::parse(R"({"id":1.5e15,"url":" u ","node_ids":["3",4.0,"x",null]})"));
  EXPECT_EQ(s.id, 1500000000000000);
  EXPECT_EQ(s.name, "Subscription");
  EXPECT_EQ(s.url, " u ");
  EXPECT_EQ(s.autoUpdateInterval, 21600);
  EXPECT_EQ(s.nodeIds, (std::vector<std::int64_t>{3, 4}));
  EXPECT_FALSE(s.updatedAt);
  EXPECT_TRUE(NodeSubscription::fromJson(json::parse(R"({"updated_at":"2026-12-14T08:00:00Z"})")).updatedAt);
}

TEST(NodeGroup, ReadsStoredGroups) {
  const auto g = NodeGroup::fromJson(json::parse(R"({"strategy":"load-balance","node_ids":[1,"2",3.0]})"));
  EXPECT_FALSE(g.id);
  EXPECT_EQ(g.name, "未命名");
  EXPECT_EQ(g.strategy, NodeGroupStrategy::loadBalance);
  EXPECT_EQ(g.nodeIds, (std::vector<std::int64_t>{1, 2}));
  EXPECT_EQ(g.healthCheckUrl, defaultNodeProbeUrl());
  EXPECT_EQ(g.interval, 300);
  EXPECT_EQ(g.tolerance, 50);
  EXPECT_EQ(NodeGroup::fromJson(json::parse(R"({"strategy":"url-test"})")).strategy,
            NodeGroupStrategy::leastPing);
  EXPECT_EQ(NodeGroup::fromJson(json::parse(R"({"strategy":"fallback"})")).strategy,
            NodeGroupStrategy::fallback);
  const std::string former = formerDefaultNodeProbeUrl().toStdString();
  EXPECT_EQ(NodeGroup::fromJson(json{{"health_check_url", former}}).healthCheckUrl, defaultNodeProbeUrl());
}

TEST(NodeGroup, WritingWhatWasReadGivesTheSameText) {
  const char* stored[] = {
      R"({"id":3,"name":"Fast","strategy":"fallback","node_ids":[5,3],"subscription_binding":{"source_ids":["1\nhttps://s.test/a"],"excluded_keys":["ss://x"],"extra_node_ids":["9"],"origin":"free"},"health_check_url":"https://example.test/generate_204","interval":120,"tolerance":80})",
      R"({"name":"New","strategy":"leastPing","node_ids":[],"health_check_url":"","interval":300,"tolerance":50})",
  };
  for (const char* text : stored) EXPECT_EQ(NodeGroup::fromJson(json::parse(text)).toJson().dump(), text);
  EXPECT_EQ(proxyGroupType(NodeGroupStrategy::loadBalance), "load-balance");
  EXPECT_EQ(key(NodeGroupStrategy::loadBalance), "loadBalance");
}

TEST(NodeGroup, ResolveMembersInGroupOrderOnce) {
  NodeGroup g;
  g.nodeIds = {5, 3, 5, 9};
  EXPECT_EQ(ids(g.resolveMembers({node(3), node(5), node(5, 1)})), (std::vector<std::int64_t>{5, 3}));
  EXPECT_EQ(g.resolveMembers({node(3), node(5), node(5, 1)})[0].latencyMs, -1);  // the first of a repeated id
}

TEST(NodeGroup, CopyWithCannotRemoveTheBinding) {
  NodeGroup g;
  g.subscriptionBinding = SubscriptionBinding{};
  const NodeGroup copy = g.copyWith(4, std::vector<std::int64_t>{1}, std::nullopt);
  EXPECT_EQ(copy.id, 4);
  EXPECT_EQ(copy.nodeIds, (std::vector<std::int64_t>{1}));
  EXPECT_TRUE(copy.subscriptionBinding);
}

TEST(SortNodeGroupMembers, PositiveFirstThenStable) {
  const std::vector<Node> members = {node(1, 0), node(2, 120), node(3, -1), node(4, 80)};
  EXPECT_EQ(ids(sortNodeGroupMembers(members, NodeGroupMemberSort::proxy)),
            (std::vector<std::int64_t>{4, 2, 1, 3}));
  EXPECT_EQ(ids(sortNodeGroupMembers(members, NodeGroupMemberSort::original)),
            (std::vector<std::int64_t>{1, 2, 3, 4}));
  const std::vector<Node> pings = {node(1, -1, 30), node(2, -1, 0), node(3, -1, 10), node(4, -1, 10)};
  EXPECT_EQ(ids(sortNodeGroupMembers(pings, NodeGroupMemberSort::ping)),
            (std::vector<std::int64_t>{3, 4, 1, 2}));
}

NodeSubscription subscription(std::int64_t id, std::vector<std::int64_t> nodeIds) {
  NodeSubscription s;
  s.id = id;
  s.nodeIds = std::move(nodeIds);
  return s;
}

TEST(NodeGroupMemberSections, OwnNodesFirstAndFirstSubscriptionOwns) {
  const std::vector<Node> nodes = {node(1), node(2, 50), node(3), node(4, 0), node(1)};
  const auto sections = nodeGroupMemberSections(
      nodes, {subscription(10, {2, 3}), subscription(20, {3, 4}), subscription(30, {99})},
      NodeGroupMemberSort::original);
  ASSERT_EQ(sections.size(), 3u);
  EXPECT_FALSE(sections[0].subscription);
  EXPECT_EQ(ids(sections[0].members), (std::vector<std::int64_t>{1}));
  EXPECT_EQ(sections[1].subscription->id, 10);
  EXPECT_EQ(ids(sections[1].members), (std::vector<std::int64_t>{2, 3}));
  EXPECT_TRUE(sections[1].anyTested);
  EXPECT_EQ(ids(sections[2].members), (std::vector<std::int64_t>{4}));

  // Only successful members, but every subscription gets a section.
  const auto successful =
      nodeGroupMemberSections({node(2, 0), node(3, -1)}, {subscription(10, {2}), subscription(20, {3})},
                              NodeGroupMemberSort::original, true);
  ASSERT_EQ(successful.size(), 2u);
  EXPECT_TRUE(successful[0].members.empty());
  EXPECT_TRUE(successful[0].anyTested);
  EXPECT_FALSE(successful[1].anyTested);
}

SubscriptionMember member(std::int64_t id, const char* link) { return {id, QString::fromUtf8(link)}; }

TEST(SubscriptionBinding, FromJsonReadsOnlyBindings) {
  EXPECT_FALSE(SubscriptionBinding::fromJson(json::parse(R"({"source_ids":"7"})")));
  EXPECT_FALSE(SubscriptionBinding::fromJson(json::parse(R"([1])")));
  const auto empty = SubscriptionBinding::fromJson(json::parse(R"({"source_ids":[]})"));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->sourceIds.isEmpty());
  EXPECT_EQ(empty->origin, "subscription");
  const auto mixed = SubscriptionBinding::fromJson(
      json::parse(R"({"source_ids":[7,"7",null],"excluded_keys":"x","origin":5})"));
  EXPECT_EQ(mixed->sourceIds, QStringList{QStringLiteral("7")});
  EXPECT_TRUE(mixed->excludedKeys.isEmpty());
  EXPECT_EQ(mixed->origin, "5");
  EXPECT_EQ(mixed->toJson().dump(),
            R"({"source_ids":["7"],"excluded_keys":[],"extra_node_ids":[],"origin":"5"})");
}

TEST(SubscriptionBinding, SourceKeyTrimsTheUrl) {
  EXPECT_EQ(subscriptionSourceKey(12, QStringLiteral("  https://s.test/a \n")), "12\nhttps://s.test/a");
  EXPECT_EQ(subscriptionSourceKey(12, QStringLiteral("https://s.test/a")),
            subscriptionSourceKey(12, QStringLiteral(" https://s.test/a")));
}

class BindingFixture : public testing::Test {
 protected:
  QString a = subscriptionSourceKey(1, QStringLiteral("https://s.test/a"));
  QString b = subscriptionSourceKey(2, QStringLiteral("https://s.test/b"));
  SubscriptionSources sources = {
      {a, {member(1, "ss://one"), member(2, "ss://two")}},
      {b, {member(3, "ss://two"), member(4, "ss://four")}},
  };
  std::vector<SubscriptionMember> all = {member(1, "ss://one"),  member(2, "ss://two"),
                                         member(3, "ss://two"),  member(4, "ss://four"),
                                         member(5, "ss://five"), member(6, "ss://one")};
  SubscriptionBinding binding() const {
    SubscriptionBinding bound;
    bound.sourceIds = {a, b, QStringLiteral("9\nhttps://gone.test")};
    return bound;
  }
};

TEST_F(BindingFixture, ResolveTakesEachLinkOnceInBindingOrder) {
  SubscriptionBinding bound = binding();
  bound.extraNodeIds = {QStringLiteral("5"), QStringLiteral("6")};
  // ss://two comes from the first source; node 6 repeats ss://one and is not added.
  EXPECT_EQ(bound.resolve(sources, all), (std::vector<std::int64_t>{1, 2, 4, 5}));
  bound.excludedKeys = {QStringLiteral("ss://five"), QStringLiteral("ss://one")};
  EXPECT_EQ(bound.resolve(sources, all), (std::vector<std::int64_t>{2, 4}));
  // Without any live source only the hand-added nodes stay.
  SubscriptionBinding gone;
  gone.sourceIds = {QStringLiteral("9\nhttps://gone.test")};
  gone.extraNodeIds = {QStringLiteral("5")};
  EXPECT_EQ(gone.resolve(sources, all), (std::vector<std::int64_t>{5}));
}

TEST_F(BindingFixture, EditedRoundTripsThroughResolve) {
  const SubscriptionBinding bound = binding();
  const auto members = bound.resolve(sources, all);
  EXPECT_EQ(bound.edited(members, sources).resolve(sources, all), members);

  // Taking node 4 out excludes its link; putting it back removes it again.
  const SubscriptionBinding without = bound.edited({1, 2}, sources);
  EXPECT_EQ(without.excludedKeys, QStringList{QStringLiteral("ss://four")});
  EXPECT_EQ(without.resolve(sources, all), (std::vector<std::int64_t>{1, 2}));
  EXPECT_TRUE(without.edited({1, 2, 4}, sources).excludedKeys.isEmpty());

  // A node no source supplies becomes an extra id; exclusions of links no
  // source has any more stay.
  SubscriptionBinding stale = bound;
  stale.excludedKeys = {QStringLiteral("ss://old")};
  const SubscriptionBinding extra = stale.edited({1, 2, 4, 5, 5}, sources);
  EXPECT_EQ(extra.extraNodeIds, QStringList{QStringLiteral("5")});
  EXPECT_EQ(extra.excludedKeys, QStringList{QStringLiteral("ss://old")});
  EXPECT_EQ(extra.sourceIds, bound.sourceIds);
  EXPECT_EQ(extra.origin, bound.origin);
}

}  // namespace
}  // namespace zelk
