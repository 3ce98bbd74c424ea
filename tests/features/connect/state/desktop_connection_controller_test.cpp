/*
 * Drives the desktop connection controller against ControllerRig, whose core, node lists, storage
 * and system proxy can be scripted and record what is done to them. A test fills the rig, lets
 * rig.make() build the controller, calls one of its methods and passes the result to
 * rig.outcome(), which yields the error text, empty when the call ended well. It then checks the
 * side effects: core.calls holds the core's commands in order, core.runningConfig the document it
 * runs, and the outlet and storage what was remembered. Each test, and each row of a table test,
 * has a rig of its own, so nothing carries over between them.
 */
#include "features/connect/services/outside_hosts.h"
#include "tests/features/connect/support/controller_rig.h"

namespace zelk {
namespace {

using test::ControllerRig;
using test::makeNode;

// The refusals are compared as whole texts, so a change of wording in the controller has to be
// made here too.
const QString kNoSelection = QStringLiteral("Select a node or node group first");
const QString kRemoved = QStringLiteral("Subscription removed. Select another source.");
const QString kNoNodes = QStringLiteral("The current exit has no available nodes");

// The name comes from the id, so group(5, {2, 3}) is "g5" with nodes 2 and 3. The members are
// taken by value and moved in, and the health check address stays on this machine.
NodeGroup group(std::int64_t id, std::vector<std::int64_t> members) {
  NodeGroup g;
  g.id = id;
  g.name = QStringLiteral("g%1").arg(id);
  g.nodeIds = std::move(members);
  g.healthCheckUrl = QStringLiteral("http://127.0.0.1:1/health");
  return g;
}

// Node 2 of two is selected, so the running document has to show both that the choice was followed
// and that the other listed node was left out.
TEST(DesktopConnectionControllerTest, ConnectRunsTheSelectedNodeWithPortsOfItsOwn) {
  ControllerRig rig;
  rig.nodes.setNodes({makeNode(1), makeNode(2)});
  rig.nodes.nodeId.set(2);
  auto& controller = rig.make();

  EXPECT_EQ(rig.outcome(controller.connect()), QString());
  EXPECT_EQ(rig.core.calls, QStringList{QStringLiteral("start")});
  EXPECT_TRUE(rig.core.runsNode(QStringLiteral("n2")));
  EXPECT_FALSE(rig.core.runsNode(QStringLiteral("n1"))) << "only the outlet's nodes are written";
  // Starting the core is not enough: the controller also picks the node in the core's proxy
  // selection, under the name the document gives it.
  EXPECT_EQ(rig.core.selected, QStringList{QStringLiteral("n2")});
  const auto speed = rig.outlet->speedTestProxyPort();
  const auto geo = rig.outlet->sourceGeoProxyPort();
  // Both ports are optionals that hold a value only while a connection runs, so they are checked
  // before they are dereferenced.
  ASSERT_TRUE(speed && geo);
  EXPECT_NE(*speed, *geo);
  // The map leads from a proxy name in the document back to the node id, here "n2" to 2, with no
  // entry for the node that was not written.
  EXPECT_EQ(rig.outlet->activeProxyNodeIds().value(),
            (std::map<QString, std::int64_t>{{QStringLiteral("n2"), 2}}));
  EXPECT_TRUE(rig.core.runningConfig.contains(QStringLiteral("MATCH,Proxy")))
      << "the fallback policy proxies all";
  // The map-source listener takes the run's password and goes only to the
  // geolocation origin of the settings.
  EXPECT_TRUE(rig.core.runningConfig.contains(QStringLiteral("\"password\": \"map-source-secret\"")));
  // The expected host is read from the same settings the controller uses, so a change of the
  // shipped service does not break the test. With an empty origin the rule searched for below
  // would name no host.
  const QUrl origin = OutletGeoHosts::read(*rig.storage).geolocation;
  ASSERT_FALSE(origin.isEmpty()) << "the shipped geolocation service";
  EXPECT_TRUE(rig.core.runningConfig.contains(
      QStringLiteral("AND,((IN-NAME,zelk-map-source),(DOMAIN,%1)").arg(origin.host())));
  // This rule rejects what the listener's host rule did not match, which is what confines the
  // listener to that one origin.
  EXPECT_TRUE(rig.core.runningConfig.contains(QStringLiteral("IN-NAME,zelk-map-source,REJECT")));

  // A restart of the running core keeps both extra ports.
  EXPECT_EQ(rig.outcome(controller.reconnect()), QString());
  // Optionals are compared here: speed and geo still hold the values read before the restart, so
  // newly picked ports and emptied ones would both fail.
  EXPECT_EQ(rig.outlet->speedTestProxyPort(), speed);
  EXPECT_EQ(rig.outlet->sourceGeoProxyPort(), geo);
}

// Each row leaves connect() with nothing it could run. The error text alone would not show that
// the refusal came early enough, so the core and the system proxy must have received no call at
// all.
TEST(DesktopConnectionControllerTest, RefusalsChangeNothing) {
  struct Case {
    const char* name;
    std::function<void(ControllerRig&)> arrange;
    QString error;
  };
  const Case cases[] = {
      {"nothing selected", [](ControllerRig&) {}, kNoSelection},
      {"a node id whose list is still loading",
       [](ControllerRig& r) {
         // An empty optional means that no list has arrived yet, which differs from a list without
         // nodes. Id 1 cannot be resolved then, so the answer is the same as for no selection.
         r.nodes.nodeList.reset();
         r.nodes.nodeId.set(1);
       },
       kNoSelection},
      {"a stored subscription that was deleted does not fall back to the node",
       [](ControllerRig& r) {
         // Node 1 is listed and selected, so a fallback to it would connect and return an empty
         // text. Getting kRemoved shows that the subscription key goes before the node.
         r.nodes.setNodes({makeNode(1)});
         r.nodes.nodeId.set(1);
         r.outlet->selectedSubscriptionKey().set(subscriptionSourceKey(9, QStringLiteral("https://gone")));
       },
       kRemoved},
      {"a group whose members were all deleted",
       [](ControllerRig& r) {
         // Group 5 itself is found, but nodes 7 and 8 are in no list. The selection therefore
         // counts as made, and the message speaks of missing nodes instead.
         r.nodes.groupList = std::vector<NodeGroup>{group(5, {7, 8})};
         r.nodes.groupId.set(5);
       },
       kNoNodes},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ControllerRig rig;
    auto& controller = rig.make();
    // The arrangement comes after make(), so the controller must judge the state as it is when
    // connect() is called, not as it was at its construction.
    c.arrange(rig);
    EXPECT_EQ(rig.outcome(controller.connect()), c.error);
    EXPECT_TRUE(rig.core.calls.isEmpty());
    EXPECT_TRUE(rig.systemProxy.calls.isEmpty());
  }
}

// Whether a connect points the system proxy at the core: only with the
// switch on, without TUN and where the desktop has a proxy to set; a proxy
// that refuses ends the connection (core stopped, ports forgotten).
TEST(DesktopConnectionControllerTest, ConnectPointsTheSystemProxyAtTheCoreOnlyWhereItShould) {
  struct Case {
    const char* name;
    std::function<void(ControllerRig&)> arrange;
    // An empty outcome stands for a row that ends connected; the checks of status and ports below
    // are derived from it.
    QString outcome;
    QStringList coreCalls;
    QStringList proxyCalls;
  };
  const QStringList started{QStringLiteral("start")};
  const QStringList enabled{QStringLiteral("enable 127.0.0.1:7890")};
  // The first row arranges nothing, so it also pins the defaults of the rig: system proxy switched
  // on, TUN off. The other rows each change one thing from there.
  const Case cases[] = {
      {"system proxy switched on", [](ControllerRig&) {}, {}, started, enabled},
      {"TUN on", [](ControllerRig& r) { test::settle(r.storage->setTunEnabled(true)); }, {}, started, {}},
      {"system proxy switched off",
       [](ControllerRig& r) { test::settle(r.storage->setSystemProxyEnabled(false)); },
       {},
       started,
       {}},
      {"no system proxy on this desktop",
       [](ControllerRig& r) { r.systemProxy.unavailable = QStringLiteral("cannot be set here"); },
       {},
       started,
       {}},
      {"the system proxy refuses",
       [](ControllerRig& r) { r.systemProxy.enableFailure = QStringLiteral("proxy settings locked"); },
       QStringLiteral("proxy settings locked"),
       {QStringLiteral("start"), QStringLiteral("stop")},
       enabled},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ControllerRig rig;
    rig.nodes.setNodes({makeNode(1)});
    rig.nodes.nodeId.set(1);
    // Here the settings are in place before the controller is built, as they would be when the
    // program starts with stored switches.
    c.arrange(rig);
    auto& controller = rig.make();
    EXPECT_EQ(rig.outcome(controller.connect()), c.outcome);
    EXPECT_EQ(rig.core.calls, c.coreCalls);
    // For the proxy that refuses, the list holds the one failed "enable" and no "disable", while
    // the core's list reads "start", "stop": the core is started first and stopped again because
    // of the refusal.
    EXPECT_EQ(rig.systemProxy.calls, c.proxyCalls);
    const bool running = c.outcome.isEmpty();
    EXPECT_EQ(rig.core.coreState.value().status,
              running ? MihomoStatus::connected : MihomoStatus::disconnected);
    // Status and both extra ports must agree. A port still remembered after a failed connect would
    // send its users to a listener that no longer exists.
    EXPECT_EQ(rig.outlet->speedTestProxyPort().has_value(), running);
    EXPECT_EQ(rig.outlet->sourceGeoProxyPort().has_value(), running);
  }
}

// The controller's port is the program's own choice: the stored one while it
// is free, any free loopback port when another program holds it, the running
// core's on a restart; the document names it, so the core and its client meet.
TEST(DesktopConnectionControllerTest, TheControllerPortIsChosenFreeAndKeptAcrossARestart) {
  struct Case {
    const char* name;
    std::set<int> busy;
    // With 9090 taken, which port is chosen is not fixed, so the row only tells whether the result
    // is the stored port.
    bool stored9090;
  } cases[] = {
      {"the stored port is free", {}, true},
      {"another program holds the stored port", {9090}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ControllerRig rig;
    rig.busyPorts = c.busy;
    rig.nodes.setNodes({makeNode(1)});
    rig.nodes.nodeId.set(1);
    auto& controller = rig.make();
    EXPECT_EQ(rig.outcome(controller.connect()), QString());
    // The port is read from the document the core was started with, since that is the place where
    // the core learns on which port to listen.
    const int port = test::ScriptedCore::documentControllerPort(rig.core.runningConfig);
    EXPECT_EQ(port == 9090, c.stored9090) << port;
    // Port 0 would ask the system for any free port, and the client could then not tell from the
    // document where to connect.
    EXPECT_GT(port, 0);
    // The core opens all these listeners itself, so two of them on one port would clash even
    // though the port was free when it was checked.
    EXPECT_NE(port, rig.storage->mihomoMixedPort());
    EXPECT_NE(std::optional<int>(port), rig.outlet->speedTestProxyPort());
    EXPECT_NE(std::optional<int>(port), rig.outlet->sourceGeoProxyPort());
    // Running, the core holds its port itself: a restart keeps it.
    rig.busyPorts.insert(port);
    // The port now counts as busy in both rows, so a plain search for a free one would move away
    // from it. Only knowing that the running core is the holder keeps it.
    EXPECT_EQ(rig.outcome(controller.reconnect()), QString());
    EXPECT_EQ(test::ScriptedCore::documentControllerPort(rig.core.runningConfig), port);
  }
}

// Where the desktop has no system proxy we could set, the switch cannot be
// turned on.
TEST(DesktopConnectionControllerTest, WithoutASystemProxyBackendTheSwitchStaysOff) {
  ControllerRig rig;
  rig.nodes.setNodes({makeNode(1)});
  rig.nodes.nodeId.set(1);
  rig.systemProxy.unavailable = QStringLiteral("cannot be set here");
  auto& controller = rig.make();
  // A missing system proxy is no reason to refuse a connection; it matters only when the switch
  // itself is used.
  EXPECT_EQ(rig.outcome(controller.connect()), QString());
  // The switch is turned off first, so that a refused attempt to turn it on can be told from a
  // value that was on all along.
  test::settle(rig.storage->setSystemProxyEnabled(false));
  EXPECT_EQ(rig.outcome(controller.setSystemProxyEnabled(true)), QStringLiteral("cannot be set here"));
  EXPECT_FALSE(rig.storage->systemProxyEnabled());
  // The list covers the connect above as well as the refused switch: neither may try to set a
  // proxy that cannot be set.
  EXPECT_TRUE(rig.systemProxy.calls.isEmpty());
}

// Whether the document carries a routing mark depends on who holds the right, whether it is held
// now, and whether the connection needs it. Four rows run under both kinds of holder, so eight
// connections are checked.
TEST(DesktopConnectionControllerTest, CoreMarksItsSocketsOnlyWithTheRightToDoSo) {
  struct Case {
    const char* name;
    bool tun;
    bool administrator;
    // A right the core was given in place for an earlier TUN connection.
    bool granted;
    bool marked;
  };
  // In the last row the right is there at the start, yet no mark is expected: it is released
  // before the document is built. A document built first would carry a mark the core may no longer
  // set.
  const Case cases[] = {
      {"TUN with the right", true, true, false, true},
      {"system proxy as administrator", false, true, false, true},
      // A mark without the right would make every dial of the core fail.
      {"system proxy without the right", false, false, false, false},
      // The right goes back before a connection that needs none is made.
      {"system proxy after a TUN connection", false, false, true, false},
  };
  // The core that holds the right itself marks its packets (Linux); the
  // program that holds it for its life marks none and gives nothing back
  // (Windows).
  for (const bool coreHoldsTheRight : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) +
                   (coreHoldsTheRight ? ", the core's right" : ", the program's right"));
      ControllerRig rig;
      rig.coreHoldsTheRight = coreHoldsTheRight;
      rig.nodes.setNodes({makeNode(1)});
      rig.nodes.nodeId.set(1);
      test::settle(rig.storage->setTunEnabled(c.tun));
      rig.administrator = c.administrator;
      rig.granted = c.granted;
      auto& controller = rig.make();
      EXPECT_EQ(rig.outcome(controller.connect()), QString());
      // The only row with TUN already has the right, so no row gives a reason to ask for it.
      EXPECT_EQ(rig.elevations, 0);
      if (coreHoldsTheRight) {
        EXPECT_EQ(rig.core.runningConfig.contains(QStringLiteral("\"routing-mark\": 23116")), c.marked);
        // The release is called once for each connection without TUN, also when nothing was
        // granted in place, as in the administrator row. With TUN it must not be called, since the
        // connection is about to use the right.
        EXPECT_EQ(rig.releases, c.tun ? 0 : 1);
        EXPECT_FALSE(rig.granted && !c.tun) << "the right outlived TUN";
      } else {
        // The key is searched for without its value, so a mark with another number would fail too.
        EXPECT_FALSE(rig.core.runningConfig.contains(QStringLiteral("routing-mark")));
        EXPECT_EQ(rig.releases, 0);
      }
    }
  }
}

// An empty outcome does not mean connected here. The relaunched program is to take over, so the
// call ends without an error to show and the core of this process is never started.
TEST(DesktopConnectionControllerTest, WithoutAdministratorRightsTunRelaunchesInsteadOfConnecting) {
  ControllerRig rig;
  rig.nodes.setNodes({makeNode(1)});
  rig.nodes.nodeId.set(1);
  test::settle(rig.storage->setTunEnabled(true));
  rig.administrator = false;
  auto& controller = rig.make();
  EXPECT_EQ(rig.outcome(controller.connect()), QString());
  EXPECT_EQ(rig.elevations, 1);
  EXPECT_TRUE(rig.core.calls.isEmpty());
}

// Linux gives the core its right in place: the connection goes on with it,
// and the right goes with the connection.
TEST(DesktopConnectionControllerTest, ARightGivenInPlaceServesTheConnectionItWasAskedFor) {
  ControllerRig rig;
  rig.nodes.setNodes({makeNode(1)});
  rig.nodes.nodeId.set(1);
  test::settle(rig.storage->setTunEnabled(true));
  rig.administrator = false;
  // This is the one setting that differs from the relaunch case above: the same request for the
  // right now lets the connect go on.
  rig.grantsInPlace = true;
  auto& controller = rig.make();
  EXPECT_EQ(rig.outcome(controller.connect()), QString());
  EXPECT_EQ(rig.elevations, 1);
  EXPECT_EQ(rig.core.calls, QStringList{QStringLiteral("start")});
  EXPECT_TRUE(rig.core.runningConfig.contains(QStringLiteral("\"routing-mark\": 23116")));
  // The reconnect is part of the same connection, so it must use the right it already has. Giving
  // it back at each restart would make the user answer the question again.
  EXPECT_EQ(rig.outcome(controller.reconnect()), QString());
  EXPECT_EQ(rig.elevations, 1) << "asked once for the connection";
  EXPECT_EQ(rig.outcome(controller.disconnect()), QString());
  // Disconnecting gives the right back, so a later TUN connection has to ask anew.
  EXPECT_FALSE(rig.granted) << "the right outlived the connection";
}

// A node chosen while a connect is still starting the core used to be
// dropped ("connecting" is not "connected"), leaving the core on the old node.
TEST(DesktopConnectionControllerTest, ASelectionDuringAConnectEndsOnTheSelection) {
  ControllerRig rig;
  rig.nodes.setNodes({makeNode(1), makeNode(2)});
  rig.nodes.nodeId.set(1);
  auto& controller = rig.make();
  // Copies of a SharedResult share one state: the rig's core waits on its copy, and completing
  // this one later lets the start go on.
  SharedResult<> hold;
  rig.core.holdStart = hold;
  SharedResult<> connecting = controller.connect();
  // Draining the events carries the connect as far as the held start. The assertion after it makes
  // sure the selection really falls into the connecting phase, without which the test would prove
  // nothing.
  test::drainEvents();
  ASSERT_EQ(rig.core.coreState.value().status, MihomoStatus::connecting);

  SharedResult<> selecting = controller.selectNode(makeNode(2));
  // The selection gets its turn while the start is still held, so it meets the "connecting" status
  // rather than a finished connection.
  test::drainEvents();
  hold.complete();
  EXPECT_EQ(rig.outcome(connecting), QString());
  EXPECT_EQ(rig.outcome(selecting), QString());
  // The start under way is not cut short: it ends with node 1, and a restart with node 2 follows.
  // Both callers get an empty outcome.
  EXPECT_EQ(rig.core.calls, (QStringList{QStringLiteral("start"), QStringLiteral("restart")}));
  EXPECT_TRUE(rig.core.runsNode(QStringLiteral("n2")));
  EXPECT_EQ(rig.storage->lastNodeId(), 2);
}

// The user disconnects while the core still starts: the connect ends without
// an error to show, and the system proxy never points at the stopped core.
TEST(DesktopConnectionControllerTest, ADisconnectDuringTheStartEndsTheConnectQuietly) {
  ControllerRig rig;
  rig.nodes.setNodes({makeNode(1)});
  rig.nodes.nodeId.set(1);
  auto& controller = rig.make();
  rig.core.stopOvertakesStart = true;
  SharedResult<> hold;
  rig.core.holdStart = hold;
  SharedResult<> connecting = controller.connect();
  test::drainEvents();
  ASSERT_EQ(rig.core.coreState.value().status, MihomoStatus::connecting);
  SharedResult<> disconnecting = controller.disconnect();
  test::drainEvents();
  // The held start is let go only after the disconnect was asked for, so the connect resumes with
  // its connection already given up and has to notice that before it touches the system proxy.
  hold.complete();
  EXPECT_EQ(rig.outcome(disconnecting), QString());
  EXPECT_EQ(rig.outcome(connecting), QString());
  EXPECT_EQ(rig.core.coreState.value().status, MihomoStatus::disconnected);
  // Only pointing the proxy at the core is ruled out. A call that restores the proxy may be in the
  // list, so the list is not required to be empty.
  EXPECT_FALSE(rig.systemProxy.calls.contains(QStringLiteral("enable 127.0.0.1:7890")));
  EXPECT_FALSE(rig.outlet->speedTestProxyPort());
}

// Connecting to one node reports no test, so one delay check through the
// core follows: a node that does not answer stays connected, named and marked.
TEST(DesktopConnectionControllerTest, ASingleNodeIsCheckedThroughTheCoreAfterConnecting) {
  ControllerRig rig;
  rig.nodes.setNodes({makeNode(1), makeNode(2)});
  rig.nodes.nodeId.set(1);
  auto& controller = rig.make();
  // A delay of -1 stands for no answer, a positive number for the measured milliseconds.
  rig.core.verifyDelay = [](const QString&) { return -1; };
  ASSERT_EQ(rig.outcome(controller.connect()), QString());
  EXPECT_EQ(rig.core.coreState.value().status, MihomoStatus::connected) << "the connection stays up";
  EXPECT_EQ(rig.outlet->unansweredNode(), QStringLiteral("n1"));
  // The -1 from the check is not stored as it is: the node gets latency 0 and the unreachable
  // status. In the node list -1 means not measured, so the two must stay apart.
  const Node marked = rig.nodes.nodeList->front();
  EXPECT_EQ(marked.latencyMs, 0);
  EXPECT_EQ(marked.status, NodeStatus::unreachable);

  // Another node that answers: the warning goes.
  rig.core.verifyDelay = [](const QString&) { return 80; };
  ASSERT_EQ(rig.outcome(controller.selectNode(makeNode(2))), QString());
  EXPECT_FALSE(rig.outlet->unansweredNode());
  // The check measured 80, but the node keeps its -1. Only a failed check writes to the list; a
  // good one merely clears the warning.
  EXPECT_EQ(rig.nodes.nodeList->back().latencyMs, -1) << "an answering node is not rewritten";

  // A disconnect ends the warning too.
  rig.core.verifyDelay = [](const QString&) { return -1; };
  ASSERT_EQ(rig.outcome(controller.reconnect()), QString());
  // The warning has to be there again, now for n2, or its absence after the disconnect would say
  // nothing.
  ASSERT_EQ(rig.outlet->unansweredNode(), QStringLiteral("n2"));
  ASSERT_EQ(rig.outcome(controller.disconnect()), QString());
  EXPECT_FALSE(rig.outlet->unansweredNode());
}

TEST(DesktopConnectionControllerTest, TwoQuickSelectionsWhileConnectedEndOnTheLast) {
  ControllerRig rig;
  rig.nodes.setNodes({makeNode(1), makeNode(2), makeNode(3)});
  rig.nodes.nodeId.set(1);
  auto& controller = rig.make();
  ASSERT_EQ(rig.outcome(controller.connect()), QString());
  SharedResult<> hold;
  // The hold is set after the first connect has ended, so it catches what the selections cause and
  // not the connect.
  rig.core.holdStart = hold;
  // Both selections are made before any event runs, so the second arrives while the first has not
  // been applied.
  SharedResult<> first = controller.selectNode(makeNode(2));
  SharedResult<> second = controller.selectNode(makeNode(3));
  test::drainEvents();
  hold.complete();
  EXPECT_EQ(rig.outcome(first), QString());
  EXPECT_EQ(rig.outcome(second), QString());
  // Only the end state is checked, not the number of restarts: applying both in turn or skipping
  // the overtaken one are equally good, as long as n3 runs last and both callers get an answer.
  EXPECT_TRUE(rig.core.runsNode(QStringLiteral("n3")));
  EXPECT_EQ(rig.core.coreState.value().status, MihomoStatus::connected);
  EXPECT_EQ(rig.nodes.nodeId.value(), 3);
}

// The selection is cleared before the group's id is looked at, so the call is refused and still
// has an effect: the subscription is no longer selected.
TEST(DesktopConnectionControllerTest, AnUnsavedGroupClearsTheSubscriptionSelectionFirst) {
  ControllerRig rig;
  auto& controller = rig.make();
  // The key is an id and an address joined by a line break. It is set both in memory and in the
  // box, because clearing only one of them would bring the selection back at the next start or
  // leave it until then.
  rig.outlet->selectedSubscriptionKey().set(QStringLiteral("1\nhttps://sub.test/1"));
  test::settle(
      rig.box->put(AppStorage::kSelectedSubscriptionSource, QStringLiteral("1\nhttps://sub.test/1")));
  NodeGroup unsaved = group(1, {1});
  unsaved.id.reset();
  EXPECT_EQ(rig.outcome(controller.selectNodeGroup(unsaved)),
            QStringLiteral("The node group has not been saved"));
  EXPECT_FALSE(rig.outlet->selectedSubscriptionKey().value());
  EXPECT_FALSE(rig.box->get(AppStorage::kSelectedSubscriptionSource));
}

// While connected, a group's members are tested before the group replaces the outlet. No latencies
// are scripted here, so nodes 2 and 3 both fail and the selection must leave memory, storage and
// the core as they were.
TEST(DesktopConnectionControllerTest, AGroupWhosePreflightFailsLeavesThePreviousOutletRunning) {
  ControllerRig rig;
  rig.nodes.setNodes({makeNode(1), makeNode(2), makeNode(3)});
  rig.nodes.groupList = std::vector<NodeGroup>{group(5, {2, 3})};
  rig.nodes.nodeId.set(1);
  auto& controller = rig.make();
  ASSERT_EQ(rig.outcome(controller.connect()), QString());
  // The last node is stored explicitly, so that a failed switch which overwrote or removed it
  // would show below.
  test::settle(rig.storage->setLastNodeId(1));

  EXPECT_EQ(rig.outcome(controller.selectNodeGroup(group(5, {2, 3}))),
            QStringLiteral("No node in the group passed the connection test"));
  EXPECT_EQ(rig.nodes.groupTests.size(), 2u) << "each member tested alone";
  EXPECT_EQ(rig.nodes.nodeId.value(), 1);
  EXPECT_FALSE(rig.nodes.groupId.value());
  EXPECT_EQ(rig.storage->lastNodeId(), 1);
  EXPECT_FALSE(rig.storage->lastNodeGroupId());
  EXPECT_TRUE(rig.core.runsNode(QStringLiteral("n1")));
  EXPECT_EQ(rig.core.calls, QStringList{QStringLiteral("start")});
  // The progress of the preflight is emptied on failure too, otherwise it would look as if the
  // test were still running.
  EXPECT_FALSE(rig.outlet->nodeGroupPreflight().value());
  for (std::int64_t id : {2, 3}) {
    // Ids start at 1 and the list is in id order, so node 2 is at index 1. Latency 0 marks a
    // failed test; the previous outlet stays, but the results are kept.
    EXPECT_EQ(rig.nodes.nodeList->at(static_cast<std::size_t>(id - 1)).latencyMs, 0)
        << "failures are recorded";
  }
}

TEST(DesktopConnectionControllerTest, APreflightedGroupIsReusedUntilItsMembersChange) {
  ControllerRig rig;
  rig.nodes.setNodes({makeNode(1), makeNode(2), makeNode(3)});
  rig.nodes.groupList = std::vector<NodeGroup>{group(5, {1, 2, 3})};
  rig.nodes.groupId.set(5);
  // Only node 2 answers; a member without an entry fails its test, so nodes 1 and 3 drop out of
  // the preflighted group.
  rig.nodes.latencies = {{2, 80}};
  auto& controller = rig.make();
  ASSERT_EQ(rig.outcome(controller.reconnect()), QString());
  // The link of the member that passed is stored under a key ending in the group's id, 5 here.
  EXPECT_EQ(rig.box->get(QStringLiteral("group_preflight_last_link_5"))->asString(), makeNode(2).link);
  EXPECT_TRUE(rig.core.runsNode(QStringLiteral("n2")));
  EXPECT_FALSE(rig.core.runsNode(QStringLiteral("n1"))) << "a member that failed is left out";

  // A policy change (no preflight) keeps the preflighted group.
  rig.activePolicyId.set(std::nullopt);
  // Node 1 is still absent afterwards. Had the document been built from the saved group, all three
  // members would be back in it.
  ASSERT_EQ(rig.outcome(controller.reconfigureIfConnected()), QString());
  EXPECT_FALSE(rig.core.runsNode(QStringLiteral("n1")));

  // A changed member link makes the saved group run again.
  std::vector<Node> edited = *rig.nodes.nodeList;
  // The edited node 3 had failed and was not running, yet its change counts: the preflight result
  // holds for the group's members as they were tested, not just for the ones that passed.
  edited[2].link = QStringLiteral("socks5://10.9.9.9:1080#n3");
  edited[2].server = QStringLiteral("10.9.9.9");
  rig.nodes.setNodes(edited);
  ASSERT_EQ(rig.outcome(controller.reconfigureIfConnected()), QString());
  EXPECT_TRUE(rig.core.runsNode(QStringLiteral("n1")));
}

// A front proxy is kept for each outbound, under "node:<id>" or "group:<id>". Selecting another
// outbound switches to its entry and leaves the others alone, so the steps below build on one
// another and depend on their order.
TEST(DesktopConnectionControllerTest, FrontProxyRules) {
  ControllerRig rig;
  rig.nodes.setNodes({makeNode(1), makeNode(2), makeNode(3)});
  rig.nodes.groupList = std::vector<NodeGroup>{group(5, {2, 3})};
  auto& controller = rig.make();
  EXPECT_EQ(rig.outcome(controller.setFrontProxy(makeNode(1))), kNoSelection);

  rig.nodes.nodeId.set(1);
  EXPECT_EQ(rig.outcome(controller.setFrontProxy(makeNode(1))),
            QStringLiteral("The front proxy cannot be the same as the exit"));
  EXPECT_EQ(rig.outcome(controller.setFrontProxy(makeNode(3))), QString());
  EXPECT_EQ(rig.storage->frontProxyNodeId(QStringLiteral("node:1")), 3);

  // The controller is not connected, so the group is selected without a preflight, although no
  // latencies are scripted for its members.
  ASSERT_EQ(rig.outcome(controller.selectNodeGroup(group(5, {2, 3}))), QString());
  EXPECT_FALSE(rig.outlet->currentFrontProxyNodeId().value()) << "each outbound has its own front proxy";
  // For a group each member counts as an exit, so node 2 is refused here, while node 1, refused
  // earlier as the exit itself, is now allowed.
  EXPECT_EQ(rig.outcome(controller.setFrontProxy(makeNode(2))),
            QStringLiteral("The front proxy cannot be the same as the exit"));
  EXPECT_EQ(rig.outcome(controller.setFrontProxy(makeNode(1))), QString());

  ASSERT_EQ(rig.outcome(controller.selectNode(makeNode(1))), QString());
  // Nothing set this again: 3 was stored under "node:1" before the group was selected and comes
  // back with the node.
  EXPECT_EQ(rig.outlet->currentFrontProxyNodeId().value(), 3);
  EXPECT_EQ(rig.outcome(controller.setFrontProxy(std::nullopt)), QString());
  EXPECT_FALSE(rig.storage->frontProxyNodeId(QStringLiteral("node:1")));
  EXPECT_EQ(rig.storage->frontProxyNodeId(QStringLiteral("group:5")), 1) << "other outbounds keep theirs";
}

TEST(DesktopConnectionControllerTest, AFrontProxyMapOfTheWrongKindNamesNoFrontProxyAndIsReplaced) {
  // The map is expected as an object from outbound to node id. The values tried are a bare text, a
  // list, and an object with the right key but a text in place of the id.
  for (const nlohmann::ordered_json& stored :
       {nlohmann::ordered_json("oops"), nlohmann::ordered_json::array({1}),
        nlohmann::ordered_json{{"node:1", "not a number"}}}) {
    SCOPED_TRACE(stored.dump());
    ControllerRig rig;
    rig.nodes.setNodes({makeNode(1), makeNode(2)});
    rig.nodes.nodeId.set(1);
    // The value goes straight into the box, past the typed setter, and before make(), so the
    // controller already meets it while it is being built.
    test::settle(rig.box->put("front_proxy_by_outbound", BoxValue::fromJson(stored)));
    auto& controller = rig.make();
    EXPECT_FALSE(rig.outlet->currentFrontProxyNodeId().value());
    EXPECT_EQ(rig.outcome(controller.connect()), QString());
    EXPECT_EQ(rig.outcome(controller.setFrontProxy(makeNode(2))), QString());
    EXPECT_EQ(rig.storage->frontProxyNodeId(QStringLiteral("node:1")), 2);
    // Node 2 is not the exit, so it can only be in the document because the front proxy set on the
    // running connection was applied at once.
    EXPECT_TRUE(rig.core.runsNode(QStringLiteral("n2"))) << "the front proxy joins the running configuration";
  }
}

TEST(DesktopConnectionControllerTest, APolicyActivationAtATimeAndARestoreOnFailure) {
  ControllerRig rig;
  rig.nodes.setNodes({makeNode(1)});
  rig.nodes.nodeId.set(1);
  auto& controller = rig.make();
  Policy unsaved;
  EXPECT_EQ(rig.outcome(controller.selectPolicy(unsaved)), QStringLiteral("The policy has not been saved"));

  Policy policy;
  policy.id = 1001;
  // A set id marks an activation in progress. The second selection then ends quietly: no error,
  // but no change of the active policy either.
  rig.activatingPolicyId.set(7);
  EXPECT_EQ(rig.outcome(controller.selectPolicy(policy)), QString());
  EXPECT_FALSE(rig.activePolicyId.value()) << "another activation runs";
  rig.activatingPolicyId.set(std::nullopt);

  // The connection must be up before the failure is scripted, because only then does choosing a
  // policy reach the core and have something to undo.
  ASSERT_EQ(rig.outcome(controller.connect()), QString());
  rig.core.startFailure = QStringLiteral("core refused");
  EXPECT_EQ(rig.outcome(controller.selectPolicy(policy)), QStringLiteral("core refused"));
  // No policy was active before, so restoring means none again, in memory as in storage.
  EXPECT_FALSE(rig.activePolicyId.value());
  EXPECT_FALSE(rig.storage->lastPolicyId());
  // The marker must be cleared on failure too. Left set, it would make later selections end
  // without effect, as the one above did.
  EXPECT_FALSE(rig.activatingPolicyId.value());
}

TEST(DesktopConnectionControllerTest, SystemProxyAndKillSwitchSwitches) {
  ControllerRig rig;
  rig.nodes.setNodes({makeNode(1)});
  rig.nodes.nodeId.set(1);
  auto& controller = rig.make();
  EXPECT_EQ(rig.outcome(controller.setSystemProxyEnabled(true)), QString());
  EXPECT_EQ(rig.systemProxy.calls, QStringList{QStringLiteral("disable")}) << "disconnected: restore";

  rig.administrator = false;
  // While disconnected the setting is stored and the core only refreshes its protection, for which
  // no right is requested.
  EXPECT_EQ(rig.outcome(controller.setKillSwitchEnabled(true)), QString());
  EXPECT_EQ(rig.elevations, 0) << "never asks while disconnected";
  EXPECT_TRUE(rig.storage->killSwitch());
  EXPECT_EQ(rig.core.calls, QStringList{QStringLiteral("refreshProtection")});

  // The status is set directly, without a connect, so the call list contains no "start" and only
  // shows what the switches do.
  rig.core.setStatus(MihomoStatus::connected);
  EXPECT_EQ(rig.outcome(controller.setKillSwitchEnabled(true)), QString());
  // Now the missing right is asked for. Since the relaunch takes over, no second
  // "refreshProtection" joins the list.
  EXPECT_EQ(rig.elevations, 1);
  EXPECT_EQ(rig.core.calls, QStringList{QStringLiteral("refreshProtection")}) << "the relaunch takes over";
  rig.systemProxy.calls.clear();
  // The same switch that restored the proxy while disconnected now points it at the core: the
  // status at the time of the call decides.
  EXPECT_EQ(rig.outcome(controller.setSystemProxyEnabled(true)), QString());
  EXPECT_EQ(rig.systemProxy.calls, QStringList{QStringLiteral("enable 127.0.0.1:7890")});
}

// A core started without the right sends packets the kill switch would
// drop: once the right comes in place, the core starts anew with it.
TEST(DesktopConnectionControllerTest, KillSwitchWithARightGivenInPlaceRestartsTheCore) {
  ControllerRig rig;
  rig.nodes.setNodes({makeNode(1)});
  rig.nodes.nodeId.set(1);
  rig.administrator = false;
  rig.grantsInPlace = true;
  auto& controller = rig.make();
  EXPECT_EQ(rig.outcome(controller.connect()), QString());
  rig.core.calls.clear();
  EXPECT_EQ(rig.outcome(controller.setKillSwitchEnabled(true)), QString());
  EXPECT_EQ(rig.elevations, 1);
  // The restart stands alone in the list, without a separate "refreshProtection". The mark is part
  // of the document, so the core only takes it up by starting with a new one.
  EXPECT_EQ(rig.core.calls, QStringList{QStringLiteral("restart")});
  EXPECT_TRUE(rig.core.runningConfig.contains(QStringLiteral("\"routing-mark\": 23116")));
}

// Four scenes in blocks of their own, each with a fresh rig. They follow a change of listeners
// through its checks: the connection must be at rest, the address must be listed, it must be
// bindable, and only then does the core restart.
TEST(DesktopConnectionControllerTest, ListenerChanges) {
  const LanProxyAddress lan{QStringLiteral("192.168.1.5"), QStringLiteral("eth0")};
  {
    SCOPED_TRACE("refused while connecting, nothing stored");
    ControllerRig rig;
    auto& controller = rig.make();
    rig.core.setStatus(MihomoStatus::connecting);
    EXPECT_EQ(rig.outcome(controller.setProxyListeners(ProxyListenerSettings(true, lan.address))),
              QStringLiteral("The connection is changing. Please try again shortly."));
    EXPECT_FALSE(rig.box->get("proxy_listeners_v1"));
    // The updating flag is down again after the refusal; if it stayed up, the change would seem to
    // be still under way.
    EXPECT_FALSE(rig.listeners->updating().value());
  }
  {
    SCOPED_TRACE("an address that is not listed");
    ControllerRig rig;
    auto& controller = rig.make();
    // The rig lists no LAN addresses by default, so an otherwise well-formed address is unknown
    // here.
    EXPECT_EQ(rig.outcome(controller.setProxyListeners(ProxyListenerSettings(true, lan.address))),
              QStringLiteral("Select an available LAN IP address."));
    EXPECT_TRUE(rig.hasLog(QStringLiteral("LAN proxy change failed: Select an available LAN IP address.")));
  }
  {
    SCOPED_TRACE("connected: enabling restarts, the same address again does not");
    ControllerRig rig;
    rig.lanAddresses = {lan};
    rig.nodes.setNodes({makeNode(1)});
    rig.nodes.nodeId.set(1);
    auto& controller = rig.make();
    ASSERT_EQ(rig.outcome(controller.connect()), QString());
    int checks = 0;
    // The replacement only counts its calls and ends without an error, so the change goes on
    // without a real socket being opened. The co_return makes the lambda a coroutine, as the task
    // type needs.
    rig.listeners->setBindingCheck([&checks](QString, int) -> QCoro::Task<> {
      ++checks;
      co_return;
    });
    EXPECT_EQ(rig.outcome(controller.setProxyListeners(ProxyListenerSettings(true, lan.address))), QString());
    EXPECT_EQ(checks, 1);
    EXPECT_EQ(rig.core.calls, (QStringList{QStringLiteral("start"), QStringLiteral("restart")}));
    EXPECT_TRUE(rig.core.runningConfig.contains(lan.address));
    EXPECT_TRUE(rig.hasLog(QStringLiteral("LAN proxy enabled address=192.168.1.5")));
    // The settings equal the stored ones, so the call succeeds with no further check and no
    // restart: checks stays at 1 and the core's calls at 2. A needless restart would cut open
    // connections.
    EXPECT_EQ(rig.outcome(controller.setProxyListeners(ProxyListenerSettings(true, lan.address))), QString());
    EXPECT_EQ(checks, 1);
    EXPECT_EQ(rig.core.calls.size(), 2);

    // The address vanishes while connected: a restart fails before touching the core,
    // the previous settings come back and the core keeps running.
    rig.lanAddresses.clear();
    EXPECT_EQ(rig.outcome(controller.reconnect()), QStringLiteral("Select an available LAN IP address."));
    EXPECT_EQ(rig.core.coreState.value().status, MihomoStatus::connected);
  }
  {
    SCOPED_TRACE("a stored value of the wrong kind is replaced");
    ControllerRig rig;
    rig.lanAddresses = {lan};
    // The flag is stored as a text where a boolean belongs. Such a value must not block the next
    // change, which overwrites it as a whole.
    test::settle(
        rig.box->put("proxy_listeners_v1", BoxValue::fromJson(nlohmann::ordered_json{{"lanEnabled", "x"}})));
    auto& controller = rig.make();
    EXPECT_EQ(rig.outcome(controller.setProxyListeners(ProxyListenerSettings(true, lan.address))), QString());
    EXPECT_EQ(rig.storage->proxyListeners(), ProxyListenerSettings(true, lan.address));
  }
}

// The LAN listener's document refuses this machine's own addresses as they
// were at its build: while it runs, a changed address (a new lease, a rotated
// IPv6 temporary address) reloads the core with new refusals; nothing else
// does, and nothing is read once the listener or the connection is gone.
TEST(DesktopConnectionControllerTest, OwnAddressesFollowTheMachineWhileTheLanListenerRuns) {
  const LanProxyAddress lan{QStringLiteral("192.168.1.5"), QStringLiteral("eth0")};
  const auto refuses = [](const ControllerRig& rig, const char* address) {
    return rig.core.runningConfig.contains(
        QStringLiteral("(IP-CIDR,%1/32)),REJECT").arg(QLatin1String(address)));
  };
  // Two poll periods, each until every apply it started has ended (as the
  // reload below is awaited): what must not happen has had every chance to.
  const auto pollTwice = [](ControllerRig& rig, DesktopConnectionController& controller) {
    for (int i = 0; i < 2; ++i) {
      // The rig's clock is moved on by one period, so the poll comes due without real waiting.
      rig.clock.advance(DesktopConnectionController::kOwnAddressPoll);
      ASSERT_EQ(rig.outcome(controller.appliesIdle()), QString());
    }
  };
  ControllerRig rig;
  rig.lanAddresses = {lan};
  rig.ownAddresses = {QStringLiteral("2001:db8::7"), QStringLiteral("203.0.113.7")};
  rig.nodes.setNodes({makeNode(1)});
  rig.nodes.nodeId.set(1);
  auto& controller = rig.make();
  // The listener is enabled before the connect, so the first document already has its refusals,
  // built from the addresses set above.
  ASSERT_EQ(rig.outcome(controller.setProxyListeners(ProxyListenerSettings(true, lan.address))), QString());
  ASSERT_EQ(rig.outcome(controller.connect()), QString());
  EXPECT_TRUE(refuses(rig, "203.0.113.7"));

  rig.core.calls.clear();
  // Out of sorted order, unlike the first reading.
  rig.ownAddresses = {QStringLiteral("203.0.113.7"), QStringLiteral("2001:db8::7")};
  pollTwice(rig, controller);
  EXPECT_TRUE(rig.core.calls.isEmpty()) << "the same addresses in another order";

  rig.ownAddresses = {QStringLiteral("203.0.113.8")};
  rig.clock.advance(DesktopConnectionController::kOwnAddressPoll);
  ASSERT_EQ(rig.outcome(controller.appliesIdle()), QString());
  // It is a reload and not a restart, which would drop connections merely because an address
  // changed.
  EXPECT_EQ(rig.core.calls, QStringList{QStringLiteral("reload")}) << "connections and listeners stay";
  EXPECT_TRUE(refuses(rig, "203.0.113.8"));
  // The refusals are replaced, not added to: an address the machine has given up may belong to
  // another device by now.
  EXPECT_FALSE(refuses(rig, "203.0.113.7"));
  EXPECT_TRUE(rig.hasLog(QStringLiteral("This PC's addresses changed: reloading the LAN proxy's refusals")));

  rig.core.calls.clear();
  ASSERT_EQ(rig.outcome(controller.setProxyListeners(ProxyListenerSettings(false, lan.address))), QString());
  // Turning the listener off while connected makes the core take a new document. That call is
  // removed here so that only the polls can fill the list.
  rig.core.calls.clear();
  rig.ownAddresses = {QStringLiteral("203.0.113.9")};
  pollTwice(rig, controller);
  EXPECT_TRUE(rig.core.calls.isEmpty()) << "no LAN listener, nothing to follow";

  // The listener is enabled again before the disconnect, so in this last part the ended connection
  // is the only reason for the poll to do nothing.
  ASSERT_EQ(rig.outcome(controller.setProxyListeners(ProxyListenerSettings(true, lan.address))), QString());
  ASSERT_EQ(rig.outcome(controller.disconnect()), QString());
  rig.core.calls.clear();
  rig.ownAddresses = {QStringLiteral("203.0.113.10")};
  pollTwice(rig, controller);
  EXPECT_TRUE(rig.core.calls.isEmpty()) << "disconnected";
}

// A disconnect undoes what the connect set up: the core's last call is "stop", both extra ports
// are empty, and the history is cleared exactly once over the whole run.
TEST(DesktopConnectionControllerTest, DisconnectEndsARunAndEmptiesThePorts) {
  ControllerRig rig;
  rig.nodes.setNodes({makeNode(1)});
  rig.nodes.nodeId.set(1);
  auto& controller = rig.make();
  ASSERT_EQ(rig.outcome(controller.connect()), QString());
  ASSERT_TRUE(rig.outlet->speedTestProxyPort());
  EXPECT_EQ(rig.outcome(controller.disconnect()), QString());
  EXPECT_EQ(rig.core.calls.back(), QStringLiteral("stop"));
  EXPECT_FALSE(rig.outlet->speedTestProxyPort());
  EXPECT_FALSE(rig.outlet->sourceGeoProxyPort());
  EXPECT_EQ(rig.historyClears, 1);
}

TEST(DesktopConnectionControllerTest, CoreAnswersOfTheWrongKindSelectNothing) {
  // A usable answer is an object whose "Proxy" entry has a list of names under "all". Each value
  // breaks that at another level; the last holds a real node name, but as a plain text instead of
  // a list.
  const nlohmann::ordered_json answers[] = {
      nlohmann::ordered_json::array(),
      {{"Proxy", "not a map"}},
      {{"Proxy", {{"all", nlohmann::ordered_json::array()}}}},
      {{"Proxy", {{"all", {1, 2}}}}},
      {{"Proxy", {{"all", "n1"}}}},
  };
  for (const auto& answer : answers) {
    SCOPED_TRACE(answer.dump());
    ControllerRig rig;
    rig.nodes.setNodes({makeNode(1)});
    rig.nodes.nodeId.set(1);
    rig.core.proxiesAnswer = answer;
    auto& controller = rig.make();
    // Picking the node in the core is an extra step after the start, so an unusable answer skips
    // the pick but neither fails the connect nor ends the connection.
    EXPECT_EQ(rig.outcome(controller.connect()), QString());
    EXPECT_TRUE(rig.core.selected.isEmpty());
    EXPECT_EQ(rig.core.coreState.value().status, MihomoStatus::connected);
  }
}

TEST(DesktopConnectionControllerTest, GroupTestResultsReachTheNodeList) {
  ControllerRig rig;
  rig.nodes.setNodes({makeNode(1), makeNode(2)});
  rig.nodes.groupList = std::vector<NodeGroup>{group(5, {1, 2})};
  rig.nodes.groupId.set(5);
  auto& controller = rig.make();
  // While disconnected this ends without error and without effect; the same call after the status
  // change is the one that puts the group to work.
  ASSERT_EQ(rig.outcome(controller.reconfigureIfConnected()), QString());
  rig.core.setStatus(MihomoStatus::connected);
  ASSERT_EQ(rig.outcome(controller.reconfigureIfConnected()), QString());
  // Calling an empty std::function throws, so the test stops here if the core was never given the
  // callback.
  ASSERT_TRUE(rig.core.groupCallback);
  // The results are keyed by the proxy names of the document. "n1" leads to node 1 and stores 42,
  // while "unknown" belongs to no node and is passed over.
  auto task = rig.core.groupCallback({{QStringLiteral("n1"), 42}, {QStringLiteral("unknown"), 9}},
                                     QStringLiteral("http://127.0.0.1:1/health"));
  test::await(std::move(task));
  EXPECT_EQ(rig.nodes.nodeList->at(0).latencyMs, 42);
  // Node 2 was missing from the results and keeps -1, not measured. A missing result is not a
  // failed one.
  EXPECT_EQ(rig.nodes.nodeList->at(1).latencyMs, -1);
}

}  // namespace
}  // namespace zelk

namespace zelk {
namespace {

// A per-application rule line pushed while connected: a target that is a
// listed node or group the running document lacks reloads the core with a
// document built anew (the core refuses a rule aimed at a proxy it does not
// have); any other line only swaps the rule lines. A subscription run owns
// the core meanwhile, so its document stays.
TEST(DesktopConnectionControllerTest, RuleTargetsTheRunningDocumentLacksReloadItWithThem) {
  struct Row {
    const char* name;
    QString target;
    bool subscriptionRunning;
    bool reloads;
  };
  const Row rows[] = {
      {"the node of the connection", QStringLiteral("n1"), false, false},
      {"a listed node outside the document", QStringLiteral("n2"), false, true},
      {"a listed group outside the document", QStringLiteral("g7"), false, true},
      {"a name no list knows (deleted or renamed)", QStringLiteral("Gone"), false, false},
      {"straight out", QStringLiteral("DIRECT"), false, false},
      {"a listed node while a subscription run owns the core", QStringLiteral("n2"), true, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ControllerRig rig;
    rig.nodes.setNodes({makeNode(1), makeNode(2), makeNode(3)});
    NodeGroup listed;
    listed.id = 7;
    listed.name = QStringLiteral("g7");
    // The group's member is node 3 and not node 2, so the rows for "n2" and "g7" each bring in
    // something the other does not.
    listed.nodeIds = {3};
    rig.nodes.groupList = std::vector<NodeGroup>{listed};
    rig.nodes.nodeId.set(1);
    rig.processRouting = true;
    auto& controller = rig.make();
    ASSERT_EQ(rig.outcome(controller.connect()), QString());
    // Connecting to node 1 must have left n2 out; were it already in the document, the rows that
    // expect a reload would have no cause for one.
    ASSERT_FALSE(rig.core.runsNode(QStringLiteral("n2")));
    if (row.subscriptionRunning) {
      // The progress is set after the connect, so the document is the same as in the other rows
      // and only the running subscription test tells this row from the reload of "n2".
      rig.outlet->subscriptionConnectionProgress().set(
          SubscriptionConnectionProgress{.phase = SubscriptionConnectionPhase::testing});
    }
    // DIRECT is an action of its own and not a proxy name, so the rule is built without a target.
    const bool isBuiltin = row.target == QLatin1String("DIRECT");
    rig.processRules = {
        ProcessRule(QString(), RuleMatchType::processName, QStringLiteral("app"),
                    isBuiltin ? process_rules::RuleAction::direct : process_rules::RuleAction::proxy,
                    isBuiltin ? std::nullopt : std::optional<QString>(row.target))};
    // The line is produced by the rule itself, so what is pushed and what is searched for in the
    // document have the same spelling.
    const QString line = rig.processRules[0].toMihomoLine();
    rig.core.calls.clear();
    EXPECT_EQ(rig.outcome(controller.updateProcessRules({line})), QString());
    if (row.reloads) {
      EXPECT_EQ(rig.core.calls, QStringList{QStringLiteral("reload")});
      // A group appears in the document under its name just as a node does, so the same check
      // serves "n2" and "g7".
      EXPECT_TRUE(rig.core.runsNode(row.target)) << rig.core.runningConfig.toStdString();
      EXPECT_TRUE(rig.core.runningConfig.contains(line));
      EXPECT_TRUE(rig.core.runsNode(QStringLiteral("n1"))) << "the outlet stays";
    } else {
      // The core records a swap as "rules " followed by the line. Being the only entry, it shows
      // that the document was not loaded again.
      EXPECT_EQ(rig.core.calls, QStringList{QStringLiteral("rules ") + line});
    }
  }
}

}  // namespace
}  // namespace zelk
