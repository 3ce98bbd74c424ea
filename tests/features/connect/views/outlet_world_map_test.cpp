/*
 * Drives the map through a MapRig and reads back its legend, points and counters. A typical test
 * picks a view model, shows the map, lets the posted load run with drainEvents, and then advances
 * the fake clock to reach samples 350 ms apart, ticks 4 s apart and animation frames. What is read
 * before drainEvents happened at once, so the order of these calls is part of what is tested. The
 * rig is declared before the map, since the map's sources point into it.
 */
#include <gtest/gtest.h>

#include <QVBoxLayout>

#include "core/base/fake_clock.h"
#include "core/i18n/desktop_locale_scope.h"
#include "features/connect/views/outlet_world_map.h"
#include "tests/support/language_direction.h"
#include "tests/ui/widgets/widget_test_support.h"
#include "tests/features/connect/views/geo_fixtures.h"
#include "tests/features/connect/views/map_rig.h"
#include "tests/support/task_runner.h"

namespace zelk::test {
namespace {

DashboardVm nodeVm(MihomoStatus status, std::optional<Node> node) {
  DashboardVm vm;
  vm.status = status;
  vm.node = std::move(node);
  return vm;
}

DashboardVm groupVm(MihomoStatus status, NodeGroup group) {
  DashboardVm vm;
  vm.status = status;
  vm.group = std::move(group);
  return vm;
}

// The map in a shown window, with the posted loads run.
struct ShownMap {
  // The map is a child of this window, so destroying a ShownMap destroys both.
  QWidget window;
  OutletWorldMap* map;
  ShownMap(MapRig& rig, const DashboardVm& vm, QSize size = {800, 420}, const char* language = "en") {
    DesktopLocaleScope::set(&window, QString::fromLatin1(language));
    test::setLanguageDirection(window, QString::fromLatin1(language));
    auto* layout = new QVBoxLayout(&window);
    layout->setContentsMargins(0, 0, 0, 0);
    map = new OutletWorldMap(rig.sources(), rig.clock, &window);
    layout->addWidget(map);
    map->setVm(vm);
    showWindow(window, size);
    drainEvents();
  }
};

TEST(ActiveProxyLeaf, FollowsNowThroughNestedGroupsAndRejectsBadShapes) {
  struct Case {
    const char* what;
    Json proxies;
    std::optional<QString> leaf;
  };
  // The cycle row runs Proxy, A, B and back to A, so a walk without a stop would never end. A
  // table without the proxies wrapper is read as it is, while a missing Proxy, a number, an empty
  // text or a list gives no leaf.
  const Case cases[] = {
      {"nested", proxiesWithLeaf("sg"), QStringLiteral("sg")},
      {"bare table", Json{{"Proxy", {{"now", "a"}}}}, QStringLiteral("a")},
      {"no Proxy", Json{{"proxies", {{"Auto", {{"now", "a"}}}}}}, std::nullopt},
      {"now a number", Json{{"proxies", {{"Proxy", {{"now", 5}}}}}}, std::nullopt},
      {"empty now", Json{{"proxies", {{"Proxy", {{"now", ""}}}}}}, std::nullopt},
      {"cycle", Json{{"proxies", {{"Proxy", {{"now", "A"}}}, {"A", {{"now", "B"}}}, {"B", {{"now", "A"}}}}}},
       std::nullopt},
      {"not an object", Json::array({1, 2}), std::nullopt},
      {"proxies a list", Json{{"proxies", Json::array()}}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(activeProxyLeaf(c.proxies), c.leaf);
  }
  NodeGroup unnamed = mapGroup(0, NodeGroupStrategy::leastPing, {4, 2});
  // The name was made from 0 before the id went, so the identity falls back to "Group 0" and the
  // members in their given order, 4 then 2, unsorted. With an id, the id alone is enough.
  unnamed.id.reset();
  EXPECT_EQ(groupEgressIdentity(unnamed), QStringLiteral("group:Group 0:4,2"));
  EXPECT_EQ(groupEgressIdentity(mapGroup(7, NodeGroupStrategy::leastPing, {})), QStringLiteral("group:7"));
}

TEST(OutletWorldMap, DisconnectedShowsTheHintAndTheTickDoesNothing) {
  MapRig rig;
  ShownMap shown(rig, nodeVm(MihomoStatus::disconnected, rig.nodes[0]));
  EXPECT_EQ(shown.map->legendText(), QStringLiteral("Connect to show node cities"));
  EXPECT_FALSE(shown.map->routeInputs().source.has_value());
  // 40 s would hold ten ticks of 4 s if the timer ran.
  rig.clock.advance(Millis(40'000));
  EXPECT_EQ(shown.map->tickCount(), 0);
  EXPECT_TRUE(rig.resolved.empty());
  EXPECT_EQ(rig.egressCalls, 0);
  EXPECT_FALSE(shown.map->revealRunning());
  // The source is still looked up, directly (no listener while disconnected).
  ASSERT_FALSE(rig.sourceCalls.empty());
  EXPECT_EQ(rig.sourceCalls.back(), (std::pair<std::optional<int>, bool>{std::nullopt, false}));
}

// On the clock: samples at 0, 350 and 700 ms, ticks at 4, 8, 12, 16 and 20 s. The fifth tick loads
// again, which brings three more samples at about 20, 20.35 and 20.7 s, so 21 s ends with 6 calls.
TEST(OutletWorldMap, PlainNodeLocatesSamplesThreeExitsAndReloadsEveryTwentySeconds) {
  MapRig rig;
  rig.egressAnswers = {kSingapore};
  QWidget window;
  DesktopLocaleScope::set(&window, QStringLiteral("en"));
  auto* map = new OutletWorldMap(rig.sources(), rig.clock, &window);
  map->setVm(nodeVm(MihomoStatus::connected, rig.nodes[0]));
  // Before the posted load runs, the map is still locating.
  EXPECT_EQ(map->legendText(), QStringLiteral("Locating exit node"));
  showWindow(window, {800, 420});
  drainEvents();
  EXPECT_EQ(rig.resolved, (std::vector<QString>{QStringLiteral("sg.example")}));
  EXPECT_EQ(map->exitNodePoint(), kSingapore);
  EXPECT_EQ(map->identityKey(), QStringLiteral("1:sg.example:ss://node-1"));
  EXPECT_EQ(rig.sourceCalls.back(), (std::pair<std::optional<int>, bool>{50001, false}));
  EXPECT_EQ(map->legendText(), QStringLiteral("Source: Berlin  →  Exit: Singapore"));
  // Three samples, 350 ms apart.
  EXPECT_EQ(rig.egressCalls, 1);
  rig.clock.advance(Millis(350));
  EXPECT_EQ(rig.egressCalls, 2);
  rig.clock.advance(Millis(350));
  EXPECT_EQ(rig.egressCalls, 3);
  EXPECT_FALSE(map->sampling());
  rig.clock.advance(Millis(350));
  EXPECT_EQ(rig.egressCalls, 3);

  // Ticks 1..4 do nothing for a plain node; tick 5 (20 s) reloads.
  rig.clock.advance(Millis(16'000 - 1050));
  EXPECT_EQ(map->tickCount(), 4);
  EXPECT_EQ(rig.resolved.size(), 1u);
  rig.clock.advance(Millis(4000));
  EXPECT_EQ(map->tickCount(), 5);
  EXPECT_EQ(rig.resolved.size(), 2u);
  // Every applied load asks for 3 samples; the tick's own sample is refused
  // while that run goes on.
  rig.clock.advance(Millis(1000));
  EXPECT_EQ(rig.egressCalls, 6);
}

TEST(OutletWorldMap, RouteRevealsOverThreeSecondsThenArrowsLoop) {
  MapRig rig;
  ShownMap shown(rig, nodeVm(MihomoStatus::connected, rig.nodes[0]));
  OutletWorldMap& map = *shown.map;
  EXPECT_TRUE(map.revealRunning());
  // 1600 ms is half of the reveal, and 3216 ms in all is just past its end; the arrows start only
  // then.
  rig.clock.advance(Millis(1600));
  EXPECT_NEAR(map.reveal(), 0.5, 0.02);
  EXPECT_FALSE(map.flowRunning());
  rig.clock.advance(Millis(1616));
  EXPECT_DOUBLE_EQ(map.reveal(), 1.0);
  EXPECT_TRUE(map.flowRunning());
  // Half a loop of the arrows. Another 2400 ms is a whole loop, so the same value comes back.
  rig.clock.advance(Millis(1200));
  EXPECT_NEAR(map.flow(), 0.5, 0.02);
  rig.clock.advance(Millis(2400));
  EXPECT_NEAR(map.flow(), 0.5, 0.02);  // it repeats

  // One located point only: nothing is animated.
  MapRig lonely;
  // Without the source only the node's place is left, and a route needs two points.
  lonely.sourceAnswer.reset();
  ShownMap single(lonely, nodeVm(MihomoStatus::connected, lonely.nodes[0]));
  EXPECT_FALSE(single.map->revealRunning());
  EXPECT_EQ(single.map->reveal(), 0);
}

// The default tables lead from Proxy through Auto to sg, which is node 1 of the group, so the
// identity is that of the node and not of the group. Each tick reads the proxies again, but a leaf
// that has not changed costs no new lookup.
TEST(OutletWorldMap, GroupLeafIsFollowedEveryTickAndItsLinkIsStored) {
  MapRig rig;
  const NodeGroup group = mapGroup(9, NodeGroupStrategy::leastPing, {1, 2});
  ShownMap shown(rig, groupVm(MihomoStatus::connected, group));
  OutletWorldMap& map = shown.map[0];
  EXPECT_EQ(map.exitNodePoint(), kSingapore);
  EXPECT_EQ(rig.written[QStringLiteral("group_preflight_last_link_9")], QStringLiteral("ss://node-1"));
  EXPECT_EQ(map.identityKey(), QStringLiteral("1:sg.example:ss://node-1"));
  const int proxiesBefore = rig.proxiesCalls;
  rig.clock.advance(Millis(4000));
  EXPECT_EQ(rig.proxiesCalls, proxiesBefore + 1);
  EXPECT_EQ(rig.resolved.size(), 1u);  // the same leaf, already located

  rig.proxies = proxiesWithLeaf("tokyo");
  rig.clock.advance(Millis(4000));
  EXPECT_EQ(map.exitNodePoint(), kTokyoA);
  EXPECT_EQ(rig.written[QStringLiteral("group_preflight_last_link_9")], QStringLiteral("ss://node-2"));
  EXPECT_EQ(map.legendText(), QStringLiteral("Source: Berlin  →  Node: Tokyo"));
}

TEST(OutletWorldMap, LeafNamesAreMatchedWithinTheGroupOrGiveNoNode) {
  struct Case {
    const char* what;
    std::map<QString, std::int64_t> ids;
    std::vector<Node> nodes;
    bool proxiesFail;
    Point expected;
  };
  // Both are members of the group below and share the name, so without an id the leaf could mean
  // either, and neither is chosen.
  std::vector<Node> twins = {mapNode(1, "sg", "sg.example"), mapNode(2, "sg", "tokyo.example")};
  const Case cases[] = {
      {"by id", {{QStringLiteral("sg"), 1}}, {mapNode(1, "x", "sg.example")}, false, kSingapore},
      {"unknown name, one member of that name", {}, {mapNode(2, "sg", "tokyo.example")}, false, kTokyoA},
      {"two members of that name", {}, twins, false, std::nullopt},
      {"not a member", {}, {mapNode(5, "sg", "sg.example")}, false, std::nullopt},
      {"proxies fail", {{QStringLiteral("sg"), 1}}, {mapNode(1, "sg", "sg.example")}, true, std::nullopt},
  };
  // The group holds 1 and 2. In the first row the node is called x, so only the id can lead to it;
  // in the fourth, node 5 has the right name but lies outside the group.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MapRig rig;
    rig.sourceAnswer.reset();
    rig.proxyIds = c.ids;
    rig.nodes = c.nodes;
    rig.proxiesFail = c.proxiesFail;
    ShownMap shown(rig, groupVm(MihomoStatus::connected, mapGroup(9, NodeGroupStrategy::fallback, {1, 2})));
    EXPECT_EQ(shown.map->exitNodePoint(), c.expected);
    if (!c.expected) {
      EXPECT_EQ(shown.map->legendText(), QStringLiteral("Node IP city unavailable"));
    }
  }
}

TEST(OutletWorldMap, RecoveryClearsAndReconnectingReloads) {
  MapRig rig;
  ShownMap shown(rig, nodeVm(MihomoStatus::connected, rig.nodes[0]));
  OutletWorldMap& map = *shown.map;
  ASSERT_TRUE(map.exitNodePoint().has_value());
  map.setVm(nodeVm(MihomoStatus::recovering, rig.nodes[0]));
  EXPECT_FALSE(map.revealRunning());  // the route is reset at once
  drainEvents();
  EXPECT_EQ(map.legendText(), QStringLiteral("Connect to show node cities"));
  EXPECT_FALSE(map.exitNodePoint().has_value());
  // The lookup does answer Berlin, but a map that is not connected leaves the source out of the
  // route.
  EXPECT_FALSE(map.routeInputs().source.has_value());
  // While recovering, the source is looked up through the direct listener.
  EXPECT_EQ(rig.sourceCalls.back(), (std::pair<std::optional<int>, bool>{50001, false}));
  map.setVm(nodeVm(MihomoStatus::connected, rig.nodes[0]));
  drainEvents();
  EXPECT_EQ(map.exitNodePoint(), kSingapore);
  EXPECT_EQ(rig.resolved.size(), 2u);
}

TEST(OutletWorldMap, SourceGoesThroughTheListenerOrNowhereUnderTun) {
  struct Case {
    const char* what;
    MihomoStatus status;
    TunnelMode tunnel;
    std::optional<int> port;
    std::pair<std::optional<int>, bool> call;
    bool shown;
  };
  // The port goes along only while the core runs, and the flag says whether TUN is on. With TUN
  // and no listener the rig answers nothing, so no source shows; a stopped core gets an answer
  // that the map does not show.
  const Case cases[] = {
      {"system proxy, running",
       MihomoStatus::connected,
       TunnelMode::systemProxy,
       50001,
       {50001, false},
       true},
      {"system proxy, stopped",
       MihomoStatus::disconnected,
       TunnelMode::systemProxy,
       50001,
       {std::nullopt, false},
       false},
      {"TUN without a listener",
       MihomoStatus::connected,
       TunnelMode::wintun,
       std::nullopt,
       {std::nullopt, true},
       false},
      {"TUN with a listener", MihomoStatus::connected, TunnelMode::wintun, 50001, {50001, true}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MapRig rig;
    rig.sourcePort = c.port;
    DashboardVm vm = nodeVm(c.status, rig.nodes[0]);
    vm.tunnelMode = c.tunnel;
    ShownMap shown(rig, vm);
    ASSERT_FALSE(rig.sourceCalls.empty());
    EXPECT_EQ(rig.sourceCalls.back(), c.call);
    EXPECT_EQ(shown.map->routeInputs().source.has_value(), c.shown);
  }
}

// The calls add up as follows: 1 at the start for node 1; at 350 ms the old run takes one more,
// finds the outlet changed and drops it, and the new run takes its first, which makes 3; its other
// two follow at 700 and 1050 ms, which makes 5.
TEST(OutletWorldMap, ChangingTheOutletDuringSamplingStartsARunForTheNewOne) {
  MapRig rig;
  rig.egressAnswers = {kTokyoB};
  ShownMap shown(rig, nodeVm(MihomoStatus::connected, rig.nodes[0]));
  OutletWorldMap& map = *shown.map;
  EXPECT_EQ(rig.egressCalls, 1);
  EXPECT_TRUE(map.sampling());
  map.setVm(nodeVm(MihomoStatus::connected, rig.nodes[2]));
  drainEvents();  // the cleared load for Frankfurt; its own run is refused
  EXPECT_EQ(map.identityKey(), QStringLiteral("3:fra.example:ss://node-3"));
  EXPECT_EQ(rig.egressCalls, 1);
  rig.clock.advance(Millis(350));  // the old run's next step sees the change
  EXPECT_EQ(rig.egressCalls, 3);   // its sample is dropped, a new run begins
  EXPECT_EQ(rig.exits[QStringLiteral("1:sg.example:ss://node-1")].size(), 1u);
  rig.clock.advance(Millis(700));
  EXPECT_EQ(rig.egressCalls, 5);
  EXPECT_EQ(map.observedExits(), (std::vector<OutletGeoPoint>{kTokyoB}));
  // Frankfurt is where the node is and Tokyo is where the traffic comes out, so the legend names
  // both.
  EXPECT_EQ(map.legendText(), QStringLiteral("Source: Berlin  →  Relay: Frankfurt  →  Exit: Tokyo"));
}

TEST(OutletWorldMap, LoadBalancingShowsTheNewestConnectionsNodeAndRecentExits) {
  MapRig rig;
  // Three samples cycle as Tokyo, Sydney, Tokyo. The repeat has a known IP, so two exits are kept
  // and Tokyo is the latest.
  rig.egressAnswers = {kTokyoA, kSydney};
  // Connection a started 4 s after b, so its first chain entry, tokyo, gives the node: id 2 at
  // tokyo.example.
  rig.connections = {
      {"connections",
       Json::array({{{"id", "a"}, {"chains", {"tokyo", "Auto"}}, {"start", "2026-12-15T00:00:05Z"}},
                    {{"id", "b"}, {"chains", {"sg", "Auto"}}, {"start", "2026-12-15T00:00:01Z"}}})}};
  ShownMap shown(rig, groupVm(MihomoStatus::connected, mapGroup(4, NodeGroupStrategy::loadBalance, {1, 2})));
  OutletWorldMap& map = *shown.map;
  rig.clock.advance(Millis(700));
  // The key is the group's own here, while a leastPing group takes the key of its leaf.
  EXPECT_EQ(map.identityKey(), QStringLiteral("group:4"));
  EXPECT_EQ(map.exitNodePoint(), kTokyoA);
  EXPECT_EQ(map.observedExits().size(), 2u);
  EXPECT_EQ(map.legendText(), QStringLiteral("Source: Berlin  →  Recent exit: Tokyo"));
  const RouteInputs in = map.routeInputs();
  EXPECT_TRUE(in.loadBalancing);
  EXPECT_EQ(in.exits.size(), 2u);
}

TEST(OutletWorldMap, PausesWhileHiddenAndDrawsTheLandOncePerSize) {
  MapRig rig;
  ShownMap shown(rig, nodeVm(MihomoStatus::connected, rig.nodes[0]));
  OutletWorldMap& map = *shown.map;
  settleUi();
  const int rendersAtStart = map.landRenders();
  EXPECT_EQ(rendersAtStart, 1);
  for (int i = 0; i < 10; ++i) {
    rig.clock.advance(Millis(16));
    QCoreApplication::processEvents();
  }
  settleUi();
  EXPECT_GT(map.routeFrames(), 3);
  EXPECT_EQ(map.landRenders(), 1);

  const double revealBefore = map.reveal();
  const std::int64_t ticksBefore = map.tickCount();
  // While hidden, neither the reveal nor the ticks move, though 10 s would hold two ticks. Shown
  // again, the time away is not made up: 4 s bring one tick.
  shown.window.hide();
  rig.clock.advance(Millis(10'000));
  EXPECT_EQ(map.reveal(), revealBefore);
  EXPECT_EQ(map.tickCount(), ticksBefore);
  shown.window.show();
  rig.clock.advance(Millis(4000));
  EXPECT_GT(map.reveal(), revealBefore);
  EXPECT_EQ(map.tickCount(), ticksBefore + 1);

  // A new size needs the land drawn anew, once. The map box stays twice as wide as it is high.
  shown.window.resize(600, 300);
  settleUi();
  EXPECT_EQ(map.landRenders(), 2);
  EXPECT_EQ(map.mapBox().width(), 2 * map.mapBox().height());
}

TEST(OutletWorldMap, AViewDestroyedDuringALoadIsNotTouchedAfter) {
  MapRig rig;
  // A pending gate holds the lookup inside the load. The view goes first and the gate opens after,
  // so whatever resumes finds no map; the 5 s would also cover a first tick. The rig stays alive
  // throughout, because the waiting lookup reads its tables.
  rig.gate = SharedResult<>();
  auto shown = std::make_unique<ShownMap>(rig, nodeVm(MihomoStatus::connected, rig.nodes[0]));
  ASSERT_EQ(rig.resolved.size(), 1u);  // waiting on the gate
  shown.reset();
  rig.gate->complete();
  drainEvents();
  rig.clock.advance(Millis(5000));
  EXPECT_EQ(rig.egressCalls, 0);
}

TEST(OutletWorldMap, AFailedLinkWriteIsLoggedAndChangesNothing) {
  MapRig rig;
  rig.writeFails = true;
  ShownMap shown(rig, groupVm(MihomoStatus::connected, mapGroup(9, NodeGroupStrategy::leastPing, {1, 2})));
  EXPECT_EQ(shown.map->exitNodePoint(), kSingapore);
  EXPECT_TRUE(rig.written.empty());
}

TEST(OutletWorldMap, OutsideTextsAreOneLineAndNeverMarkup) {
  MapRig rig;
  OutletGeoPoint odd = kSingapore;
  // Three hazards in one name: a tag, a line break and a million characters. The break becomes a
  // space, the tag stays as plain letters, and the whole legend is cut below 400 characters.
  odd.city = QStringLiteral("<img src=x>\nمدينة 🌐 ") + QString(1'000'000, QLatin1Char('y'));
  rig.hosts[QStringLiteral("sg.example")] = odd;
  rig.sourceAnswer.reset();
  ShownMap shown(rig, nodeVm(MihomoStatus::connected, rig.nodes[0]), {400, 200});
  const QString legend = shown.map->legendText();
  EXPECT_TRUE(legend.startsWith(QStringLiteral("Node: <img src=x> مدينة")));
  EXPECT_FALSE(legend.contains(QLatin1Char('\n')));
  EXPECT_LT(legend.size(), 400);
}

// The route at half and full reveal and a load-balanced fan, in three
// languages; the map is not mirrored in Arabic.
TEST(OutletWorldMap, Screenshots) {
  struct Shot {
    const char* name;
    bool balanced;
    double reveal;
  };
  const Shot shots[] = {{"reveal_half", false, 0.5}, {"reveal_full", false, 1.0}, {"fan", true, 1.0}};
  for (const char* language : {"en", "zh", "ar"}) {
    for (const Shot& shot : shots) {
      SCOPED_TRACE(std::string(language) + " " + shot.name);
      MapRig rig;
      rig.egressAnswers = {kTokyoA, kSydney, kTokyoB};
      DashboardVm vm;
      vm.status = MihomoStatus::connected;
      vm.frontProxyNode = rig.nodes[2];
      if (shot.balanced) {
        rig.connections = {
            {"connections",
             Json::array({{{"id", "a"}, {"chains", {"sg"}}, {"start", "2026-12-15T00:00:05Z"}}})}};
        vm.group = mapGroup(4, NodeGroupStrategy::loadBalance, {1, 2});
      } else {
        vm.node = rig.nodes[0];
      }
      ShownMap shown(rig, vm, {1000, 520}, language);
      // Past 700 ms, so all three samples are in. Tokyo A and Tokyo B are on one spot but have
      // different IPs.
      rig.clock.advance(Millis(800));
      // Puts the animation into a fixed state, so a picture does not depend on the clock.
      shown.map->showAnimationAt(shot.reveal, 0.4);
      settleUi();
      EXPECT_EQ(shown.map->layoutDirection(), Qt::LeftToRight);
      // Berlin, the source, lies where its longitude says in every language.
      const QRect box = shown.map->mapBox();
      const RouteDisplayList list = shown.map->currentDisplayList();
      ASSERT_FALSE(list.markers.empty());
      // (13.4 + 180) / 360 is 0.537, so in a box 1000 wide the marker lies near 537. Mirrored, it
      // would lie near 463.
      EXPECT_NEAR(list.markers.front().at.x(), (13.4 + 180) / 360 * box.width(), 1.0);
      saveScreenshot(shown.window, QStringLiteral("outlet_world_map_%1_%2")
                                       .arg(QString::fromLatin1(language), QString::fromLatin1(shot.name)));
    }
  }
}

}  // namespace
}  // namespace zelk::test
