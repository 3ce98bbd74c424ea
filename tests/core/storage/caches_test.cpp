/*
 * Tests the nodes cache and the process rules cache on top of a real box. Writes go through the
 * cache and are checked under the box's own keys, or raw values are put under those keys and read
 * back through the cache, so key names and stored shapes are part of what is tested. The caches
 * are built before most of the puts, and so must look into the box at the time of the call. Time
 * comes from a fake clock that the tests move by hand.
 */
#include <gtest/gtest.h>

#include "core/base/fake_clock.h"
#include "core/base/iso_time.h"
#include "core/storage/nodes_cache.h"
#include "core/storage/process_rules_cache.h"
#include "tests/core/storage/box_fs_helper.h"

using namespace zelk;
using namespace std::chrono_literals;
using test::awaitResult;
using test::openBox;

namespace {

// The id is a BoxValue and not a number, so that rows can mix integer ids with double ones.
BoxValue node(BoxValue id, const char* name = "n") {
  return BoxValue(BoxMap{{BoxValue("id"), std::move(id)}, {BoxValue("name"), BoxValue(name)}});
}

// Every map passed in must hold a name, as the result of find() is used without a check; node()
// puts one in.
std::vector<std::string> namesOf(const std::vector<BoxValue>& maps) {
  std::vector<std::string> names;
  for (const auto& map : maps) names.push_back(map.find("name")->asText());
  return names;
}

class CachesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::useBoxFolder(store);
    box = openBox(store, QStringLiteral("cache"));
  }

  // The box is declared after the store, so the fixture lets go of it before the store is
  // destroyed.
  FakeClock clock;
  BoxStore store;
  std::shared_ptr<Box> box;
};

}  // namespace

// The stored order only sorts. With nodes 1, 2, 3 and order 3, 9, 1 the result takes 3, passes
// over the unknown 9, takes 1 and then appends 2, which the order does not name.
TEST_F(CachesTest, ReadNodesPutsTheUsersOrderFirst) {
  struct Row {
    const char* name;
    BoxList nodes;
    std::optional<BoxValue> order;
    std::vector<std::string> expected;
  };
  const Row rows[] = {
      {"order names 3 and 1, 9 is unknown",
       {node(1, "1"), node(2, "2"), node(3, "3")},
       BoxValue::intList({3, 9, 1}),
       {"3", "1", "2"}},
      {"no order: stored order", {node(2, "2"), node(1, "1")}, std::nullopt, {"2", "1"}},
      {"order that is no list is ignored", {node(2, "2"), node(1, "1")}, BoxValue("1,2"), {"2", "1"}},
      {"untyped order list works too",
       {node(1, "1"), node(2, "2")},
       BoxValue(BoxList{BoxValue(2)}),
       {"2", "1"}},
      {"double ids match integer ids", {node(1, "1"), node(2.0, "2")}, BoxValue::intList({2}), {"2", "1"}},
      {"non-maps are skipped", {BoxValue("junk"), node(1, "1"), BoxValue(5)}, BoxValue::intList({}), {"1"}},
      {"a later duplicate id replaces the earlier in its place",
       {node(1, "first"), node(2, "2"), node(1, "second")},
       BoxValue::intList({}),
       {"second", "2"}},
      {"new nodes follow in stored order",
       {node(5, "5"), node(4, "4"), node(6, "6")},
       BoxValue::intList({6}),
       {"6", "5", "4"}},
  };
  NodesCache cache(box, clock);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    awaitResult(box->put("nodes", BoxValue(row.nodes)));
    if (row.order) {
      awaitResult(box->put("node_order", *row.order));
    } else {
      // Removes the order that an earlier row may have left in the shared box.
      awaitResult(box->deleteKey("node_order"));
    }
    EXPECT_EQ(namesOf(cache.readNodes()), row.expected);
  }
  // A value of the wrong kind under the key reads as no nodes instead of failing.
  awaitResult(box->put("nodes", BoxValue("not a list")));
  EXPECT_TRUE(cache.readNodes().empty());
}

TEST_F(CachesTest, WritingNodesDropsGoneIdsFromTheOrderAndStampsTheTime) {
  NodesCache cache(box, clock);
  awaitResult(cache.writeNodes({node(1), node(3)}));
  EXPECT_FALSE(box->get("node_order").has_value());  // no order stored: none written
  EXPECT_EQ(box->get("last_fetched_at"), BoxValue(isoUtc(clock.now())));

  awaitResult(cache.writeNodeOrder({3, 2, 1}));
  EXPECT_EQ(box->get("node_order"), BoxValue::intList({3, 2, 1}));
  awaitResult(cache.writeNodes({node(1), node(3)}));
  // Node 2 is no longer among the nodes, so 3, 2, 1 shrinks to 3, 1 and the user's sequence of the
  // rest is kept.
  EXPECT_EQ(box->get("node_order"), BoxValue::intList({3, 1}));

  // An untyped order stays untyped.
  awaitResult(box->put("node_order", BoxValue(BoxList{BoxValue(3), BoxValue(7)})));
  // Without this step the new stamp would equal the first one, and a missing update would go
  // unnoticed.
  clock.advance(5s);
  awaitResult(
      cache.writeNodeSnapshot({node(3)}, {BoxValue(BoxMap{{BoxValue("id"), BoxValue(1)}}), BoxValue(2)}));
  // Id 7 belongs to no written node and is dropped. The list must still compare equal to a plain
  // BoxList, not to an intList.
  EXPECT_EQ(box->get("node_order"), BoxValue(BoxList{BoxValue(3)}));
  EXPECT_EQ(box->get("last_fetched_at"), BoxValue(isoUtc(clock.now())));
  EXPECT_EQ(cache.readSubscriptions().size(), 1u);  // the non-map is skipped on reading
}

// Freshness needs the current version, stored as a number, and a scan time less than a day old.
TEST_F(CachesTest, InstalledAppsCacheIsFreshForLessThanADay) {
  ProcessRulesCache cache(box, clock);
  EXPECT_FALSE(cache.isAppsCacheFresh());
  awaitResult(
      cache.writeInstalledApps({BoxValue(BoxMap{{BoxValue("name"), BoxValue("app")}}), BoxValue("junk")}));
  EXPECT_EQ(box->get("installed_apps_cache_version"), BoxValue(3));
  EXPECT_EQ(box->get("installed_apps_scanned_at"), BoxValue(isoUtc(clock.now())));
  // The entry that is no map is passed over on reading, so one of the two remains.
  EXPECT_EQ(cache.readInstalledApps().size(), 1u);
  EXPECT_EQ(cache.installedAppsScannedAt(), clock.now());

  struct Row {
    const char* name;
    BoxValue version;
    std::optional<std::chrono::microseconds> age;  // absent: no scan time stored
    bool fresh;
  };
  const Row rows[] = {
      {"just scanned", BoxValue(3), 0us, true},
      {"one microsecond short of a day", BoxValue(3), 24h - 1us, true},
      {"exactly a day old", BoxValue(3), 24h, false},
      {"scan time in the future", BoxValue(3), -1h, true},
      {"older cache version", BoxValue(2), 0us, false},
      {"version stored as text", BoxValue("3"), 0us, false},
      {"no scan time", BoxValue(3), std::nullopt, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    awaitResult(box->put("installed_apps_cache_version", row.version));
    if (row.age) {
      // The stored time is now minus the age, so an age of minus one hour lies in the future and
      // still counts as fresh. The limit is strict: a day less one microsecond passes, a full day
      // does not.
      awaitResult(box->put("installed_apps_scanned_at", BoxValue(isoUtc(clock.now() - *row.age))));
    } else {
      awaitResult(box->deleteKey("installed_apps_scanned_at"));
    }
    EXPECT_EQ(cache.isAppsCacheFresh(), row.fresh);
  }
  awaitResult(box->put("installed_apps_scanned_at", BoxValue("yesterday")));
  // Text that is no time gives an absent scan time, not an error.
  EXPECT_FALSE(cache.installedAppsScannedAt().has_value());
}

TEST_F(CachesTest, RulesReadBackAsStoredMaps) {
  ProcessRulesCache cache(box, clock);
  EXPECT_TRUE(cache.readRawRules().empty());
  const BoxValue rule(
      BoxMap{{BoxValue("process"), BoxValue("a.exe")}, {BoxValue("action"), BoxValue("DIRECT")}});
  // The same rule twice checks that duplicates and their order survive, unlike nodes, where a
  // repeated id is merged.
  awaitResult(cache.writeRawRules({rule, rule}));
  EXPECT_EQ(cache.readRawRules(), (std::vector<BoxValue>{rule, rule}));
}
