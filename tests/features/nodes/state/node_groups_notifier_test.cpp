/*
 * Checks how node groups get ids, survive storage, react to edits and deletes, and follow a bound
 * subscription. Most tests build the holders, change groups through the notifier and read its list
 * back. Where a test writes to the settings box behind a live notifier, refresh() has to follow
 * before the list shows the new data.
 */
#include <gtest/gtest.h>

#include "tests/features/nodes/support/holder_rig.h"

namespace zelk {
namespace {

using Json = nlohmann::ordered_json;
using test::HolderRig;
using test::seedNodes;
using test::socks;

NodeGroup named(const char* name, std::vector<std::int64_t> ids = {}) {
  NodeGroup group;
  group.name = QString::fromUtf8(name);
  group.nodeIds = std::move(ids);
  return group;
}

// A group without an id shows up as 0.
std::vector<std::int64_t> groupIds(const std::vector<NodeGroup>& groups) {
  std::vector<std::int64_t> out;
  for (const NodeGroup& g : groups) out.push_back(g.id.value_or(0));
  return out;
}

TEST(NodeGroupsNotifierTest, NewIdsAndTwoQuickCreates) {
  HolderRig rig;
  rig.makeHolders();
  auto a = rig.groups->create(named("a"));
  // The second create must already count the first, or both would get id 1.
  auto b = rig.groups->create(named("b"));  // before the first has landed
  EXPECT_EQ(rig.get(a).id, 1);
  EXPECT_EQ(rig.get(b).id, 2);
  rig.wait(rig.groups->deleteGroup(1));
  rig.wait(rig.groups->deleteGroup(2));
  // With the list empty, numbering starts again at 1, so no counter outlives the deleted groups.
  EXPECT_EQ(rig.get(rig.groups->create(named("c"))).id, 1);
  NodeGroup five = named("five");
  five.id = 5;
  rig.settingsBox->put(QString::fromLatin1(NodeGroupsNotifier::kGroupsKey),
                       BoxValue::fromJson(Json::array({rig.groups->list()[0].toJson(), five.toJson()})));
  rig.wait(rig.groups->refresh());
  // The stored ids are now 1 and 5; the next is one above the highest, 6, and the gap at 2 stays
  // unfilled.
  EXPECT_EQ(rig.get(rig.groups->create(named("six"))).id, 6);
  // Every change survived in storage.
  NodeGroupsNotifier reread(*rig.storage, *rig.cache, *rig.subscriptions);
  EXPECT_EQ(groupIds(reread.list()), (std::vector<std::int64_t>{1, 5, 6}));
}

TEST(NodeGroupsNotifierTest, StoredOddities) {
  HolderRig rig;
  // The bare 42 is no group and is dropped. Of the node ids, 1 is kept and "2" is parsed to 2,
  // while 3.0 and "x" are skipped.
  Json stored =
      Json::array({Json{{"id", 1}, {"name", "g"}, {"node_ids", Json::array({1, "2", 3.0, "x"})}}, 42});
  rig.settingsBox->put(QString::fromLatin1(NodeGroupsNotifier::kGroupsKey), BoxValue::fromJson(stored));
  rig.makeHolders();
  ASSERT_EQ(rig.groups->list().size(), 1u);
  EXPECT_EQ(rig.groups->list()[0].nodeIds, (std::vector<std::int64_t>{1, 2}));
  // A stored value that is not a list reads as no groups at all.
  rig.settingsBox->put(QString::fromLatin1(NodeGroupsNotifier::kGroupsKey), BoxValue(7));
  rig.wait(rig.groups->refresh());
  EXPECT_TRUE(rig.groups->list().empty());
}

TEST(NodeGroupsNotifierTest, UpdateCases) {
  HolderRig rig;
  rig.makeHolders();
  auto missing = rig.groups->updateGroup(named("no id"));
  // A group without an id fails at once, with no events drained.
  ASSERT_TRUE(missing.isDone());
  EXPECT_TRUE(missing.isFailed());
  NodeGroup stranger = named("x");
  stranger.id = 9;
  // An unknown id is no error: the group is handed back, but it is not added to the list.
  EXPECT_EQ(rig.get(rig.groups->updateGroup(stranger)).name, QStringLiteral("x"));
  EXPECT_TRUE(rig.groups->list().empty());
}

TEST(NodeGroupsNotifierTest, DeletingTheCurrentGroupClearsIt) {
  HolderRig rig;
  // Saved before any group exists. The id must outlast that gap, because group 2 only appears with
  // the second create.
  test::settle(rig.storage->setLastNodeGroupId(2));
  rig.makeHolders();
  rig.get(rig.groups->create(named("a")));
  rig.get(rig.groups->create(named("b")));
  EXPECT_EQ(rig.groups->currentGroup()->name, QStringLiteral("b"));
  rig.wait(rig.groups->deleteGroup(1));
  // Deleting another group leaves the current one alone; deleting group 2 must clear both the live
  // id and the stored one.
  EXPECT_EQ(rig.groups->currentGroupId().value(), 2);
  rig.wait(rig.groups->deleteGroup(2));
  EXPECT_FALSE(rig.groups->currentGroupId().value());
  EXPECT_FALSE(rig.storage->lastNodeGroupId());
}

TEST(NodeGroupsNotifierTest, BoundGroupFollowsItsSubscription) {
  HolderRig rig;
  // The server lambda reads this list on each request, so a later append changes what the next
  // refresh fetches.
  QStringList links = {socks(1), socks(2)};
  test::LocalHttpServer server([&](const test::LocalHttpServer::Request&) {
    return test::LocalHttpServer::response(200, links.join(QLatin1Char('\n')).toUtf8(), "text/plain");
  });
  rig.get(rig.service->addSubscription(QStringLiteral("s"), server.origin(), 3600));
  rig.makeHolders();
  const NodeSubscription sub = rig.subscriptions->subscriptions().value()[0];
  NodeGroup bound = named("bound");
  bound.subscriptionBinding = SubscriptionBinding{{subscriptionSourceKey(sub.id, sub.url)}, {}, {}};
  const NodeGroup created = rig.get(rig.groups->create(bound));
  // The group was created with no node ids; they are filled in from the subscription its key
  // points to.
  rig.wait(rig.groups->refresh());
  EXPECT_EQ(rig.groups->list()[0].nodeIds, (std::vector<std::int64_t>{1, 2}));

  // The dialog passes no binding and drops node 1: its link becomes excluded.
  NodeGroup edited = named("bound", {2});
  edited.id = created.id;
  rig.get(rig.groups->updateGroup(edited));
  rig.wait(rig.groups->refresh());
  EXPECT_EQ(rig.groups->list()[0].nodeIds, (std::vector<std::int64_t>{2}));
  // The update kept the stored binding, and the exclusion is recorded by link, not by node id.
  EXPECT_EQ(rig.groups->list()[0].subscriptionBinding->excludedKeys, QStringList{socks(1)});

  // A refresh with a new node shows it after the rebuild, without an edit.
  links.append(socks(3));
  rig.wait(rig.subscriptions->refreshSubscription(sub.id));
  // The server still sends the link of node 1, but its exclusion holds, so only node 3 joins. No
  // groups->refresh() is needed here.
  EXPECT_EQ(rig.groups->list()[0].nodeIds, (std::vector<std::int64_t>{2, 3}));
}

}  // namespace
}  // namespace zelk
