/*
 * Exercises the nodes page as a user and the rest of the app would: with clicks, keystrokes,
 * accessibility actions, direct handler calls and values published into shared state. A PageRig is
 * seeded with node and subscription records, opens the page and records what leaves it, such as
 * notices, selections, connects and navigations. Changes reach the widgets when the event loop
 * runs, so a test acts, calls pump() or waits with rig.until(), and only then reads the page. Slow
 * tests are staged through holdConnection: an unfinished result keeps a connection test running
 * until the test completes it. Two tests need no page and check plain functions for table heights
 * and progress text against tables of numbers.
 */
#include <QAccessible>
#include <algorithm>
#include <functional>
#include <map>

#include <QLineEdit>
#include <QRegularExpression>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

#include "ui/widgets/overflow_tooltip_text.h"
#include "ui/widgets/toolbar_button.h"
#include "tests/features/nodes/support/nodes_page_fixture.h"

namespace zelk {
namespace {

using test::nodeJson;
using test::PageRig;
using test::pump;
using test::socks;
using test::subscriptionRecord;

// The split into own and subscribed nodes comes from the records a test passes beside these, not
// from the nodes. Only a positive latency counts as online, so node 3 with 0 is offline like those
// given no latency, and the header reads 2 online.
std::vector<nlohmann::ordered_json> sixNodes() {
  // 1..3 own, 4..6 in subscription 100; 1 and 4 online.
  return {nodeJson(1, socks(1), 80), nodeJson(2, socks(2)), nodeJson(3, socks(3), 0),
          nodeJson(4, socks(4), 50), nodeJson(5, socks(5)), nodeJson(6, socks(6))};
}

// Three counts with three scopes. The header covers the whole list and ignores the search, the tab
// counts own nodes that pass the filter, and the footer sets that number against the own nodes
// before filtering: 1 of 3 here, never 1 of 6.
TEST(NodesPage, HeaderCountsAllNodesAndTheTabCountsOwnFilteredNodes) {
  PageRig rig(sixNodes(), {subscriptionRecord(100, QStringLiteral("Main"), {4, 5, 6})});
  NodesScreen& page = rig.open();
  EXPECT_EQ(page.counts()->text(), QStringLiteral("Total 6 · 2 online"));
  EXPECT_EQ(page.tabButton(NodesScreen::Tab::mine)->text(), QStringLiteral("My nodes (3)"));
  EXPECT_EQ(page.tabButton(NodesScreen::Tab::subscriptions)->text(), QStringLiteral("Subscriptions (1)"));
  // Matches node 1 alone, which takes the tab from 3 to 1 while the header keeps 6 and 2.
  QTest::keyClicks(page.filterRow()->search(), QStringLiteral("10.1.0.1"));
  pump();
  EXPECT_EQ(page.counts()->text(), QStringLiteral("Total 6 · 2 online"));
  EXPECT_EQ(page.tabButton(NodesScreen::Tab::mine)->text(), QStringLiteral("My nodes (1)"));
  EXPECT_EQ(page.footer()->text(), QStringLiteral("Showing 1 / Total 3"));
}

// One rename scenario. The renames are keyed by node id, and the two id lists are compared in
// order, so they pin the row order as well as the matches.
struct RenameCase {
  const char* name;
  const char* query;
  std::map<std::int64_t, const char*> renames;
  std::vector<std::int64_t> own;      // shown in the "My nodes" table
  std::vector<std::int64_t> section;  // shown in the first subscription's table
};

// Traced for the second case: "n" matches the seeded names n1 to n6, then 1 and 4 become x1 and
// x4, which leaves 2 and 3 in the own table and 5 and 6 in the section. The first case goes the
// other way: nothing is named like "alpha" until the new list arrives, and the match ignores
// letter case.
TEST(NodesPage, TheSearchFollowsNodesRenamedInANewList) {
  // The page keeps what it derives from a list (search texts, positions) until
  // the holder publishes another; then the renamed nodes are searched by their
  // new names.
  const RenameCase cases[] = {
      {"into-the-query", "alpha", {{2, "Alpha two"}, {5, "ALPHA five"}}, {2}, {5}},
      {"out-of-the-query", "n", {{1, "x1"}, {4, "x4"}}, {2, 3}, {5, 6}},
      {"without-a-query", "", {{3, "Zeta"}, {6, "Eta"}}, {1, 2, 3}, {4, 5, 6}},
  };
  // Reduces nodes to their ids so a failed comparison is about which rows are shown and in what
  // order, apart from their names.
  const auto ids = [](const std::vector<Node>& nodes) {
    std::vector<std::int64_t> out;
    for (const Node& node : nodes) out.push_back(node.id);
    return out;
  };
  for (const RenameCase& c : cases) {
    SCOPED_TRACE(c.name);
    PageRig rig(sixNodes(), {subscriptionRecord(100, QStringLiteral("Main"), {4, 5, 6})});
    NodesScreen& page = rig.open();
    QTest::keyClicks(page.filterRow()->search(), QString::fromUtf8(c.query));
    pump();
    // An edited copy of the current list keeps ids, order and everything but the names, so a
    // changed result can only come from the names.
    std::vector<Node> renamed = rig.rig.nodes->list();
    for (Node& node : renamed) {
      if (c.renames.count(node.id)) node.name = QString::fromUtf8(c.renames.at(node.id));
    }
    // Publishes straight into the holder, with the query already typed. The filter does not change
    // here, so the new list alone must make the page search again.
    rig.rig.nodes->nodes().set(NodesValue::data(renamed));
    pump();
    const std::vector<Node> own = page.ownTable()->displayedNodes();
    EXPECT_EQ(ids(own), c.own);
    // A null section or table would crash the lines that follow, so these are assertions that end
    // the test and not mere expectations.
    ASSERT_NE(rig.section(100), nullptr);
    ASSERT_NE(rig.section(100)->table(), nullptr);
    const std::vector<Node> section = rig.section(100)->table()->displayedNodes();
    EXPECT_EQ(ids(section), c.section);
    // The tables show the new names, not those of the list before.
    for (const std::vector<Node>* shown : {&own, &section}) {
      // Matching ids are not enough: a table could pick the right rows by the new names and still
      // paint the nodes it held before.
      for (const Node& node : *shown) {
        if (c.renames.count(node.id)) {
          EXPECT_EQ(node.name, QString::fromUtf8(c.renames.at(node.id)));
        }
      }
    }
  }
}

// Follows the body through data, error and data again. The tab set gives way to the error state
// while the holder carries an error, and the retry button has to bring about a real reload, since
// nothing in the test publishes data again.
TEST(NodesPage, BodyFollowsTheListStateAndRetryReloads) {
  PageRig rig(sixNodes());
  NodesScreen& page = rig.open();
  EXPECT_EQ(page.body()->objectName(), QStringLiteral("nodes-tab-set"));
  QString longError;
  for (int i = 1; i <= 50; ++i) longError += QStringLiteral("line %1 of the error\n").arg(i);
  rig.rig.nodes->nodes().set(NodesValue::error(longError));
  pump();
  ASSERT_EQ(page.body(), page.errorState());
  const QString shown = page.errorState()->shownMessage();
  // Two line breaks mean that three of the fifty lines are shown, and the closing ellipsis tells
  // the user that the message was cut.
  EXPECT_EQ(shown.count(QLatin1Char('\n')), 2) << shown.toStdString();
  EXPECT_TRUE(shown.endsWith(QChar(0x2026)));
  QTest::mouseClick(page.errorState()->retryButton(), Qt::LeftButton);
  // The reload finishes later than the click, so the holder is awaited first and the page is read
  // after one more pump.
  ASSERT_TRUE(rig.until([&] { return rig.rig.nodes->nodes().value().hasData(); }));
  pump();
  EXPECT_EQ(page.body()->objectName(), QStringLiteral("nodes-tab-set"));
}

// A request to test a subscription that arrives during another test must show its effect on the
// page at once but start its own run only when the first has ended. The checks before complete()
// cover the first half and those after it the second.
TEST(NodesPage, SubscriptionTestRequestWaitsForTheRunningTestThenTestsThatSubscription) {
  PageRig rig(sixNodes(), {subscriptionRecord(100, QStringLiteral("First"), {4}),
                           subscriptionRecord(200, QStringLiteral("Second"), {5, 6})});
  NodesScreen& page = rig.open();
  QTest::keyClicks(page.filterRow()->search(), QStringLiteral("zzz"));
  // An unfinished result makes the connection part hang, which keeps "test all" running for as
  // long as the test needs.
  rig.rig.tools->holdConnection = SharedResult<>();
  const SharedResult<> all = rig.rig.nodes->testAll();
  // Without this wait the request could arrive before the first test has reached its held
  // connection part, and the ping count taken later would still be moving.
  ASSERT_TRUE(rig.until([&] { return rig.rig.tools->connectionRuns == 1; }));
  rig.testNavigation.set(200);
  pump();
  // The page empties the request once it has taken it, so the same request is not acted on twice.
  EXPECT_FALSE(rig.testNavigation.value().has_value());
  EXPECT_EQ(page.currentTab(), NodesScreen::Tab::subscriptions);
  // The typed "zzz" would hide the nodes about to be tested, so the request clears both the search
  // field and the shared filter behind it.
  EXPECT_TRUE(page.filterRow()->search()->text().isEmpty());
  EXPECT_EQ(rig.rig.nodes->filter().value(), NodesFilter{});
  // The requested subscription moves to the front although it is stored second.
  ASSERT_EQ(page.orderedSubscriptions().front().id, 200);
  ASSERT_NE(rig.section(200), nullptr);
  EXPECT_TRUE(rig.section(200)->inputs().expanded);
  EXPECT_FALSE(rig.section(100)->inputs().expanded);  // the former first has no entry
  // The section already counts as testing while its run is still queued.
  EXPECT_TRUE(rig.section(200)->inputs().testing);
  const int pingsBefore = rig.rig.tools->pingRuns;
  // Moves the rig's clock on by a second to show that the wait ends with the first test and not
  // after some delay.
  rig.rig.clock.advance(Millis(1000));
  pump();
  EXPECT_EQ(rig.rig.tools->pingRuns, pingsBefore);  // still waiting for the first test
  // Completing lets the first test finish. The reset must come before the queued run starts its
  // connection part, so that this run does not pick up the held result.
  rig.rig.tools->holdConnection->complete();
  rig.rig.tools->holdConnection.reset();
  ASSERT_TRUE(rig.rig.drive(all));
  ASSERT_TRUE(rig.until([&] { return rig.rig.tools->pingRuns == pingsBefore + 1; }));
  ASSERT_TRUE(rig.until([&] { return page.testingSubscriptionIds().empty(); }));
}

// After an import the page shows where the new nodes are: the Subscriptions
// tab with that subscription open, whether the page was already there or is
// opened by the import.
TEST(NodesPage, AShowRequestOpensTheSubscriptionOnItsTab) {
  // The request can be set before there is a page or while one is showing. The page therefore has
  // to read the value it finds on opening as well as react to later changes.
  for (const bool before : {false, true}) {
    SCOPED_TRACE(before ? "asked before the page opens" : "asked while the page shows");
    PageRig rig(sixNodes(), {subscriptionRecord(100, QStringLiteral("First"), {4}),
                             subscriptionRecord(200, QStringLiteral("Second"), {5, 6})});
    if (before) rig.showRequest.set(200);
    NodesScreen& page = rig.open();
    if (!before) {
      pump();
      EXPECT_EQ(page.currentTab(), NodesScreen::Tab::mine);
      rig.showRequest.set(200);
    }
    pump();
    // Cleared in both orders, so a page opened later does not jump to this subscription again.
    EXPECT_FALSE(rig.showRequest.value().has_value());
    EXPECT_EQ(page.currentTab(), NodesScreen::Tab::subscriptions);
    ASSERT_NE(rig.section(200), nullptr);
    EXPECT_TRUE(rig.section(200)->inputs().expanded);
  }
}

// Two requests are set with no pump between them, so the page sees only the last. Subscription 100
// gets no expansion entry and the tab generation is 1, which shows that the first request left no
// trace.
TEST(NodesPage, ARequestReplacedWithinTheFrameIsDropped) {
  PageRig rig(sixNodes(), {subscriptionRecord(100, QStringLiteral("A"), {4}),
                           subscriptionRecord(200, QStringLiteral("B"), {5})});
  NodesScreen& page = rig.open();
  rig.testNavigation.set(100);
  rig.testNavigation.set(200);
  pump();
  EXPECT_EQ(page.orderedSubscriptions().front().id, 200);
  EXPECT_EQ(page.tabGeneration(), 1);
  EXPECT_FALSE(page.expandedSubscriptions().count(100));
}

// One core state with the outcome expected from it: whether the node is selected, how many
// connects follow, and the notice, where an empty text means that none is shown.
struct UseCase {
  const char* name;
  int latency;
  MihomoStatus status;
  bool selects;
  int connects;
  const char* notice;
};

// Using a node selects it, and connects only from the disconnected and error states; in the other
// states the core is up or changing and a switch is enough. A latency of 0 is a failed test and
// stops everything, even the notice, while -1 is no such failure and the node can be used.
TEST(NodesPage, UsingANodeFollowsTheCoreState) {
  const UseCase cases[] = {
      {"failed-test", 0, MihomoStatus::connected, false, 0, ""},
      {"connected", 80, MihomoStatus::connected, true, 0, "Switched to \"n1\""},
      {"error", 80, MihomoStatus::error, true, 1, "Connected to \"n1\""},
      {"disconnected", -1, MihomoStatus::disconnected, true, 1, "Connected to \"n1\""},
      {"connecting", 80, MihomoStatus::connecting, true, 0, "Switched to \"n1\""},
      {"disconnecting", 80, MihomoStatus::disconnecting, true, 0, "Switched to \"n1\""},
  };
  for (const UseCase& c : cases) {
    SCOPED_TRACE(c.name);
    PageRig rig(test::Seed{nodeJson(1, socks(1), c.latency)});
    NodesScreen& page = rig.open();
    // The status is set after the page opens and before the node is used, because the choice
    // between switching and connecting depends on it.
    rig.setStatus(c.status);
    page.onUseNode(rig.rig.nodes->list().front());
    pump();
    EXPECT_EQ(rig.selected.size(), c.selects ? 1U : 0U);
    EXPECT_EQ(rig.connects, c.connects);
    EXPECT_EQ(rig.notice(), QString::fromUtf8(c.notice));
  }
}

// The reason given by the core must reach two places: the notice for the user and a log line that
// also carries the node id.
TEST(NodesPage, AFailedUseIsLoggedAndShown) {
  PageRig rig(test::Seed{nodeJson(1, socks(1), 80)});
  NodesScreen& page = rig.open();
  rig.selectFailure = QStringLiteral("core refused");
  page.onUseNode(rig.rig.nodes->list().front());
  pump();
  EXPECT_EQ(rig.notice(), QStringLiteral("Connection failed: core refused"));
  ASSERT_EQ(rig.logs.size(), 1U);
  // Compares only the start of the entry, so text after the reason does not break the test.
  EXPECT_TRUE(rig.logs[0].startsWith(
      QStringLiteral("connection|Node selection/connection failed nodeId=1: core refused")));
}

// The two results are worded independently: a ping of 0 becomes "Timeout" while a connection of
// 123 is written as "123ms" in the same notice.
TEST(NodesPage, ASingleNodeTestNoticeWritesTimeoutsAndMilliseconds) {
  PageRig rig(test::Seed{nodeJson(1, socks(1))});
  NodesScreen& page = rig.open();
  rig.rig.tools->pings[1] = 0;
  rig.rig.tools->connections[1] = 123;
  page.onTestNode(rig.rig.nodes->list().front());
  // Checked with no pump in between: the node is marked as testing before onTestNode returns, so a
  // second call made right away would already find it.
  EXPECT_EQ(page.testingNodeIds(), std::set<std::int64_t>{1});
  ASSERT_TRUE(rig.until([&] { return page.testingNodeIds().empty(); }));
  EXPECT_EQ(rig.notice(), QStringLiteral("Check complete: Ping Timeout · Connection 123ms"));
}

// A node test that fails says so with the reason, whichever way it was
// started: one node, the selected ones, or a whole subscription.
TEST(NodesPage, AFailedCheckSaysWhy) {
  // The three ways enter through different methods of the page but must end in the same notice.
  enum class Way { node, selected, subscription };
  for (const Way way : {Way::node, Way::selected, Way::subscription}) {
    PageRig rig(sixNodes(), {subscriptionRecord(100, QStringLiteral("Main"), {4, 5, 6})});
    NodesScreen& page = rig.open(way == Way::subscription ? QStringLiteral("subscriptions") : QString());
    // The result has failed before the run starts, so the connection part throws as soon as it
    // waits for it.
    rig.rig.tools->holdConnection =
        SharedResult<>::failed(std::make_exception_ptr(std::runtime_error("probe refused")));
    switch (way) {
      case Way::node:
        page.onTestNode(rig.rig.nodes->list().front());
        break;
      case Way::selected:
        // The failure is staged on the connection side, so this run asks for the connection mode.
        page.onTestSelectedNodes({rig.rig.nodes->list().front()}, NodeTestMode::connection);
        break;
      case Way::subscription:
        page.testSubscription(rig.rig.subscriptions->subscriptions().value().front());
        break;
    }
    // An assertion, because comparing the text makes no sense if no notice came; the number
    // printed tells which way failed.
    ASSERT_TRUE(rig.until([&] { return !rig.notice().isEmpty(); })) << int(way);
    EXPECT_EQ(rig.notice(), QStringLiteral("Check failed: probe refused")) << int(way);
  }
}

// A new order that cannot be stored asks the user to retry.
TEST(NodesPage, AnOrderThatCannotBeSavedAsksForARetry) {
  PageRig rig(sixNodes());
  NodesScreen& page = rig.open();
  // The nodes box closed under the page: the order cannot be written.
  ASSERT_TRUE(rig.rig.drive(rig.rig.box->close()));
  // The notice is awaited because the outcome of the write is not known when the call returns.
  page.onReorder({2, 1});
  ASSERT_TRUE(rig.until([&] { return !rig.notice().isEmpty(); }));
  EXPECT_EQ(rig.notice(), QStringLiteral("Could not save order. Please retry."));
}

// The free import's banner, once the check ends, says how many of how many
// nodes passed, or that none did.
TEST(NodesPage, TheFreeImportBannerCountsTheNodesThatPassed) {
  // Passed and total counts with the banner text they give. Zero passed is a sentence of its own
  // and not "0/7".
  struct Case {
    int ok;
    int total;
    const char* text;
  };
  const Case cases[] = {
      {3, 7, "Check complete: 3/7 nodes available. Connect directly with the subscription."},
      {0, 7, "Check complete: no node passed the connection test. Retry or import another subscription."},
  };
  for (const Case& c : cases) {
    PageRig rig(sixNodes(), {subscriptionRecord(100, QStringLiteral("Main"), {4, 5, 6})});
    NodesScreen& page = rig.open();
    // The finished status is put straight into the workflow's state, so no import or test has to
    // run. The banner takes its numbers from here: it says 3/7 although subscription 100 lists
    // only three nodes.
    SidebarFreeImportStatus status;
    status.phase = SidebarFreeImportPhase::complete;
    status.ok = c.ok;
    status.total = c.total;
    status.subscriptionId = 100;
    rig.workflow->status().set(status);
    pump();
    EXPECT_FALSE(page.banner()->isHidden());
    EXPECT_EQ(page.bannerText()->text(), QString::fromUtf8(c.text));
  }
}

// One running test locks out the others on two levels: the button is dimmed and lets the mouse
// through, and the handlers themselves refuse.
TEST(NodesPage, WhileASingleNodeTestRunsTestAllIsDimmedAndOtherTestsDoNothing) {
  PageRig rig(test::Seed{nodeJson(1, socks(1)), nodeJson(2, socks(2))});
  NodesScreen& page = rig.open();
  rig.rig.tools->holdConnection = SharedResult<>();
  page.onTestNode(rig.rig.nodes->list().front());
  pump();
  EXPECT_TRUE(page.busy());
  // The attribute sends mouse events past the button to whatever lies beneath it, and the graphics
  // effect is what dims it.
  EXPECT_TRUE(page.testAllButton()->testAttribute(Qt::WA_TransparentForMouseEvents));
  EXPECT_NE(page.testAllButton()->graphicsEffect(), nullptr);
  // Taken after the first test has started, so its own ping is not mistaken for one started by the
  // refused calls.
  const int before = rig.rig.tools->pingRuns;
  // These are called directly, not clicked, since the button would swallow the attempt before the
  // handler's own check was reached.
  page.onTestAll();
  page.onTestNode(rig.rig.nodes->list().back());
  page.onTestSelectedNodes(rig.rig.nodes->list(), NodeTestMode::ping);
  pump();
  EXPECT_EQ(rig.rig.tools->pingRuns, before);
  rig.rig.tools->holdConnection->complete();
  rig.rig.tools->holdConnection.reset();
  ASSERT_TRUE(rig.until([&] { return !page.busy(); }));
  EXPECT_FALSE(page.testAllButton()->testAttribute(Qt::WA_TransparentForMouseEvents));
}

// With no nodes there is nothing to wait for, so a single pump is enough to see the closing
// notice, and the click must not leave the page busy.
TEST(NodesPage, TestAllOfAnEmptyListCompletesAtOnce) {
  PageRig rig;
  NodesScreen& page = rig.open();
  QTest::mouseClick(page.testAllButton(), Qt::LeftButton);
  pump();
  EXPECT_EQ(rig.notice(), QStringLiteral("Check complete"));
}

// Several nodes are announced by their count and a single one by its name. Confirming removes
// nodes 1 and 2, which leaves n3 for the second question, and cancelling that one must leave the
// list alone.
TEST(NodesPage, DeletingAsksByCountOrByName) {
  PageRig rig(test::Seed{nodeJson(1, socks(1)), nodeJson(2, socks(2)), nodeJson(3, socks(3))});
  NodesScreen& page = rig.open();
  std::vector<Node> list = rig.rig.nodes->list();
  page.onDeleteNodes({list[0], list[1]});
  pump();
  EXPECT_EQ(rig.confirmationMessage(), QStringLiteral("Delete the selected 2 nodes? This cannot be undone."));
  ASSERT_TRUE(rig.answer("confirmation-confirm"));
  ASSERT_TRUE(rig.until([&] { return rig.rig.nodes->list().size() == 1; }));
  page.onDeleteNodes({rig.rig.nodes->list().front()});
  pump();
  EXPECT_EQ(rig.confirmationMessage(), QStringLiteral("Delete \"n3\"? This cannot be undone."));
  ASSERT_TRUE(rig.answer("confirmation-cancel"));
  // Gives a deletion started by mistake the time to happen; checking at once would pass even then.
  rig.settle(20);
  EXPECT_EQ(rig.rig.nodes->list().size(), 1U);
}

// The free import needs a subscription to test. With none present the request is still consumed
// and the tab still changes, and the workflow ends in its failed phase, which brings up the
// banner.
TEST(NodesPage, AFreeImportRequestWithoutSubscriptionsShowsTheFailedBanner) {
  PageRig rig(sixNodes());
  NodesScreen& page = rig.open();
  EXPECT_TRUE(page.banner()->isHidden());
  rig.freeRequest.set(SidebarFreeImportRequest{});
  ASSERT_TRUE(
      rig.until([&] { return rig.workflow->status().value().phase == SidebarFreeImportPhase::failed; }));
  pump();
  EXPECT_FALSE(rig.freeRequest.value().has_value());
  EXPECT_EQ(page.currentTab(), NodesScreen::Tab::subscriptions);
  EXPECT_FALSE(page.banner()->isHidden());
  // The text is a fixed lead-in followed by the workflow's own error. The next check pins that
  // error, because this one would also pass with an empty reason.
  EXPECT_EQ(page.bannerText()->text(),
            QStringLiteral("Automatic check failed; retry from the subscription card: ") +
                rig.workflow->status().value().error.value_or(QString()));
  EXPECT_TRUE(page.bannerText()->text().endsWith(QStringLiteral("No nodes were imported for testing")));
  QTest::mouseClick(page.banner()->findChild<QToolButton*>(QStringLiteral("nodes-free-banner-close")),
                    Qt::LeftButton);
  pump();
  EXPECT_TRUE(page.banner()->isHidden());
}

// Switching tabs by hand keeps the search, unlike a test request, which clears it. The chosen tab
// is not remembered: a page opened without an argument starts on the own nodes even though the
// last one was left on subscriptions.
TEST(NodesPage, TabsKeepTheSearchAndAReopenedPageStartsOnMyNodes) {
  PageRig rig(sixNodes(), {subscriptionRecord(100, QStringLiteral("Main"), {4, 5, 6})});
  NodesScreen& page = rig.open();
  EXPECT_EQ(page.currentTab(), NodesScreen::Tab::mine);
  QTest::keyClicks(page.filterRow()->search(), QStringLiteral("s"));
  QTest::mouseClick(page.tabButton(NodesScreen::Tab::subscriptions), Qt::LeftButton);
  EXPECT_EQ(page.currentTab(), NodesScreen::Tab::subscriptions);
  EXPECT_EQ(page.filterRow()->search()->text(), QStringLiteral("s"));
  // Opens the page anew, so the reference taken above is not used from here on.
  EXPECT_EQ(rig.open().currentTab(), NodesScreen::Tab::mine);
  EXPECT_EQ(rig.open(QStringLiteral("subscriptions")).currentTab(), NodesScreen::Tab::subscriptions);
}

// The rig counts the dialogs asked for, so this checks that one click asks for exactly one.
TEST(NodesPage, ImportButtonOpensTheImportDialog) {
  PageRig rig;
  NodesScreen& page = rig.open();
  QTest::mouseClick(page.findChild<ToolbarButton*>(QStringLiteral("nodes-import-subscription")),
                    Qt::LeftButton);
  EXPECT_EQ(rig.importDialogs, 1);
}

// ---- Subscriptions tab ----

// Bad input at scale: 200 subscriptions with names of 1,000 characters (every
// other one right to left), URLs of 100 KB, no or far-future update times,
// the first listing 5,000 node ids none of which exist, all expanded. The page
// builds, its counts and texts say what is there, long names are cut inside
// the width, and a keystroke, a tab switch and a collapse still work.
TEST(NodesPage, BadInputAtScaleLeavesThePageUsable) {
  const QString latin = QString(1000, QLatin1Char('n'));
  const QString hebrew = QString(1000, QChar(0x05D0));
  const QString longUrl = QStringLiteral("http://127.0.0.1:9/") + QString(100 * 1024, QLatin1Char('u'));
  std::vector<nlohmann::ordered_json> records;
  std::vector<std::int64_t> missing;
  // The ids start at 100000, far above the six that exist, so the first subscription is long on
  // paper and empty on the page.
  for (std::int64_t i = 0; i < 5000; ++i) missing.push_back(100000 + i);
  for (std::int64_t i = 0; i < 200; ++i) {
    // The others list one real node and one missing one: for i = 1 these are 2 and 900001, which
    // is why its header must say "Nodes 1".
    const std::vector<std::int64_t> ids = i == 0 ? missing : std::vector<std::int64_t>{1 + i % 6, 900000 + i};
    // Every third record, starting with the first, has no update time. So 1000 reads "Never
    // updated" and 1001 carries the far-future date that is checked below.
    auto record = subscriptionRecord(1000 + i, i % 2 ? hebrew : latin, ids,
                                     i % 3 == 0 ? nullptr : "2999-12-31T23:59:00Z");
    record["url"] = longUrl.toStdString();
    records.push_back(record);
  }
  PageRig rig(sixNodes(), records);
  NodesScreen& page = rig.open(QStringLiteral("subscriptions"));
  ASSERT_EQ(page.tabButton(NodesScreen::Tab::subscriptions)->text(), QStringLiteral("Subscriptions (200)"));
  // Starts at 1 because the first section is open by default, and toggling it would close it.
  for (std::int64_t i = 1; i < 200; ++i) page.toggleSubscription(1000 + i);
  pump();

  SubscriptionsView* view = page.subscriptionsView();
  // The visible width is the limit for sections and titles; a thousand uncut characters would push
  // them past it.
  const int width = view->scrollArea()->viewport()->width();
  for (std::int64_t i = 0; i < 200; ++i) {
    SubscriptionSection* section = rig.section(1000 + i);
    ASSERT_NE(section, nullptr) << i;
    EXPECT_TRUE(section->inputs().expanded) << i;
    EXPECT_LE(section->width(), width) << i;
    ASSERT_NE(section->table(), nullptr) << i;
  }
  // Two hundred headers leave no room for the tables, so the height stops at its lower bound
  // instead of reaching zero or less.
  EXPECT_EQ(view->tableHeight(), 72);
  SubscriptionSection* first = rig.section(1000);
  EXPECT_EQ(first->subtitle(), QStringLiteral("Nodes 0 · Never updated"));
  // None of the listed nodes exists, so there is nothing to test and the button is off.
  EXPECT_FALSE(first->testButton()->isEnabled());
  EXPECT_TRUE(first->table()->displayedNodes().empty());
  SubscriptionSection* second = rig.section(1001);
  // Checks the form of the date and not its value; the anchors make sure that nothing else stands
  // in the subtitle.
  static const QRegularExpression dated(
      QStringLiteral("^Nodes 1 · [0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}$"));
  EXPECT_TRUE(dated.match(second->subtitle()).hasMatch()) << second->subtitle().toStdString();
  for (SubscriptionSection* section : {first, second}) {
    auto* title = section->findChild<OverflowTooltipText*>(QStringLiteral("subscription-title"));
    ASSERT_NE(title, nullptr);
    EXPECT_TRUE(title->isCut());
    EXPECT_LE(title->width(), width);
  }

  // A keystroke narrows every table; a tab switch and back; a collapse.
  QTest::keyClicks(page.filterRow()->search(), QStringLiteral("zzz"));
  pump();
  EXPECT_TRUE(second->table()->displayedNodes().empty());
  // The header's count ignores the search that has just emptied the table. The trailing space in
  // the compared text keeps "Nodes 10" from passing.
  EXPECT_EQ(second->subtitle().left(8), QStringLiteral("Nodes 1 "));
  page.selectTab(NodesScreen::Tab::mine);
  pump();
  page.selectTab(NodesScreen::Tab::subscriptions);
  // Section 1100 was opened by the loop above, so this toggle closes it. The table object is still
  // there afterwards but is not visible.
  page.toggleSubscription(1100);
  pump();
  EXPECT_FALSE(rig.section(1100)->inputs().expanded);
  EXPECT_EQ(rig.section(1100)->table()->isVisible(), false);
}

// The first section is open by default and the second is not. The click stores an explicit false
// for 100, which from then on wins over the default for the first place.
TEST(SubscriptionsTab, OnlyTheFirstIsExpandedUntilToggled) {
  PageRig rig(sixNodes(), {subscriptionRecord(100, QStringLiteral("A"), {4}),
                           subscriptionRecord(200, QStringLiteral("B"), {5})});
  NodesScreen& page = rig.open(QStringLiteral("subscriptions"));
  EXPECT_TRUE(rig.section(100)->inputs().expanded);
  EXPECT_FALSE(rig.section(200)->inputs().expanded);
  QTest::mouseClick(rig.section(100)->header(), Qt::LeftButton, {}, QPoint(40, 20));
  pump();
  EXPECT_FALSE(rig.section(100)->inputs().expanded);
  EXPECT_EQ(page.expandedSubscriptions().at(100), false);
}

// To a screen reader a section's header is a button named after the
// subscription that says whether the section is open, and a press opens or
// closes it as a click does.
TEST(SubscriptionsTab, AScreenReaderOpensAndClosesASection) {
  PageRig rig(sixNodes(), {subscriptionRecord(100, QStringLiteral("A"), {4}),
                           subscriptionRecord(200, QStringLiteral("B"), {5})});
  rig.open(QStringLiteral("subscriptions"));
  // One section starts open and the other closed, so the press is tried in both directions.
  for (const auto& [id, open] : {std::pair{100, true}, std::pair{200, false}}) {
    QAccessibleInterface* header = QAccessible::queryAccessibleInterface(rig.section(id)->header());
    ASSERT_NE(header, nullptr);
    EXPECT_EQ(header->role(), QAccessible::Button);
    EXPECT_EQ(header->text(QAccessible::Name), id == 100 ? QStringLiteral("A") : QStringLiteral("B"));
    EXPECT_TRUE(header->state().expandable);
    EXPECT_EQ(header->state().expanded, open) << id;
    header->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    pump();
    EXPECT_EQ(rig.section(id)->inputs().expanded, !open) << id;
    // The interface belongs to Qt's accessibility cache, so the test does not delete it. It is
    // asked for again after the pump to read the state as it is now.
    header = QAccessible::queryAccessibleInterface(rig.section(id)->header());
    EXPECT_EQ(header->state().expanded, !open) << id;
  }
}

// The count in the header is of listed nodes that exist: 3 for the first whatever the search says,
// and 0 for the second because 77 and 78 are unknown. Without nodes only testing is off;
// refreshing and deleting stay possible.
TEST(SubscriptionsTab, HeaderCountsIgnoreTheFilterAndMissingNodes) {
  PageRig rig(sixNodes(), {subscriptionRecord(100, QStringLiteral("A"), {4, 5, 6}),
                           subscriptionRecord(200, QStringLiteral("Gone"), {77, 78}, nullptr)});
  NodesScreen& page = rig.open(QStringLiteral("subscriptions"));
  QTest::keyClicks(page.filterRow()->search(), QStringLiteral("nothing matches"));
  pump();
  SubscriptionSection* a = rig.section(100);
  EXPECT_EQ(a->inputs().nodeCount, 3);
  EXPECT_TRUE(a->inputs().shownNodes->empty());
  EXPECT_TRUE(a->subtitle().startsWith(QStringLiteral("Nodes 3 · ")));
  SubscriptionSection* gone = rig.section(200);
  EXPECT_EQ(gone->subtitle(), QStringLiteral("Nodes 0 · Never updated"));
  EXPECT_FALSE(gone->testButton()->isEnabled());
  EXPECT_TRUE(gone->refreshButton()->isEnabled());
  EXPECT_TRUE(gone->deleteButton()->isEnabled());
}

// An edit made to a copy of the subscription list, and what the tab must show once that copy is
// published.
struct ListChangeCase {
  const char* name;
  std::function<void(std::vector<NodeSubscription>&)> change;
  std::vector<std::int64_t> order;  // the tab's sections after the change
  const char* firstHeader;          // what a screen reader reads on the first
  const char* firstSubtitle;
};

TEST(SubscriptionsTab, SectionsFollowANewListAfterKeystrokes) {
  // The tab keeps the page's list between keystrokes; a list the holder
  // publishes afterwards must reach every section.
  const ListChangeCase cases[] = {
      {"renamed",
       [](auto& l) { l[0].name = QStringLiteral("Renamed"); },
       {100, 200},
       "Renamed",
       "Nodes 3 · "},
      {"new node ids", [](auto& l) { l[0].nodeIds = {4}; }, {100, 200}, "A", "Nodes 1 · "},
      {"reordered", [](auto& l) { std::swap(l[0], l[1]); }, {200, 100}, "B", "Nodes 1 · "},
      {"removed", [](auto& l) { l.erase(l.begin()); }, {200}, "B", "Nodes 1 · "},
  };
  for (const ListChangeCase& c : cases) {
    SCOPED_TRACE(c.name);
    PageRig rig(sixNodes(), {subscriptionRecord(100, QStringLiteral("A"), {4, 5, 6}),
                             subscriptionRecord(200, QStringLiteral("B"), {5})});
    NodesScreen& page = rig.open(QStringLiteral("subscriptions"));
    // Typing first makes the tab build its sections from the old list, so there is something
    // outdated that could survive.
    QTest::keyClicks(page.filterRow()->search(), QStringLiteral("no"));
    pump();
    std::vector<NodeSubscription> list = rig.rig.subscriptions->subscriptions().value();
    c.change(list);
    // The list is published and a key pressed before the next pump, so the page handles a new list
    // and a new query together; the change of query must not hide the change of list.
    rig.rig.subscriptions->subscriptions().set(list);
    QTest::keyClick(page.filterRow()->search(), Qt::Key_Backspace);
    pump();
    std::vector<std::int64_t> order;
    for (const NodeSubscription& s : page.orderedSubscriptions()) order.push_back(s.id);
    EXPECT_EQ(order, c.order);
    // A section must exist exactly for the listed ids. In the "removed" case 100 has to be gone,
    // not just left out of the order.
    for (const std::int64_t id : {100, 200}) {
      const bool listed = std::find(c.order.begin(), c.order.end(), id) != c.order.end();
      EXPECT_EQ(rig.section(id) != nullptr, listed) << id;
    }
    SubscriptionSection* first = rig.section(c.order.front());
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->header()->accessibleName(), QString::fromUtf8(c.firstHeader));
    // The counts ignore the query "n" that is left in the field: three nodes after the rename, one
    // after the ids shrink to {4}, and one where B with node 5 comes first.
    EXPECT_TRUE(first->subtitle().startsWith(QString::fromUtf8(c.firstSubtitle)))
        << first->subtitle().toStdString();
  }
}

TEST(SubscriptionsTab, RefreshingAndTestingLockEachOther) {
  PageRig rig(sixNodes(), {subscriptionRecord(100, QStringLiteral("A"), {4, 5})});
  NodesScreen& page = rig.open(QStringLiteral("subscriptions"));
  rig.rig.tools->holdConnection = SharedResult<>();
  page.testSubscription(rig.rig.subscriptions->subscriptions().value().front());
  pump();
  // The pointer is kept for the whole test, so the later checks also rely on the section widget
  // surviving the updates in between.
  SubscriptionSection* s = rig.section(100);
  EXPECT_TRUE(s->testButton()->isHidden());
  EXPECT_FALSE(s->refreshButton()->isEnabled());
  rig.rig.tools->holdConnection->complete();
  rig.rig.tools->holdConnection.reset();
  ASSERT_TRUE(rig.until([&] { return page.testingSubscriptionIds().empty(); }));
  // A refresh that hangs on a silent server.
  test::LocalHttpServer silent([](const test::LocalHttpServer::Request&) { return std::nullopt; });
  rig.rig.putRecords({subscriptionRecord(100, QStringLiteral("A"), {4, 5})});
  page.refreshSubscription(rig.rig.subscriptions->subscriptions().value().front());
  pump();
  // The mirror image of the test run above: the button of the running action is hidden and the
  // other one is disabled.
  EXPECT_TRUE(s->refreshButton()->isHidden());
  EXPECT_FALSE(s->testButton()->isEnabled());
}

// A refresh says how it went: "Subscription refreshed" when the list came
// back, "Refresh failed: " and the reason when the server refused.
TEST(SubscriptionsTab, ARefreshSaysWhetherItWorked) {
  // Answers with a one-line node list in plain text; the part after the # is the node's name,
  // percent-encoded.
  test::LocalHttpServer server([](const test::LocalHttpServer::Request&) {
    return test::LocalHttpServer::response(200, "socks5://127.0.0.1:1#Fresh%20node\n", "text/plain");
  });
  for (const bool works : {true, false}) {
    nlohmann::ordered_json record = subscriptionRecord(100, QStringLiteral("Main"), {4});
    // Else the record's own address, a closed loopback port.
    if (works) record["url"] = (server.origin() + QStringLiteral("/s")).toStdString();
    PageRig rig(sixNodes(), {record});
    NodesScreen& page = rig.open(QStringLiteral("subscriptions"));
    page.refreshSubscription(rig.rig.subscriptions->subscriptions().value().front());
    ASSERT_TRUE(rig.until([&] { return !rig.notice().isEmpty(); }, 4000)) << works;
    if (works) {
      EXPECT_EQ(rig.notice(), QStringLiteral("Subscription refreshed"));
    } else {
      // The wording of the reason depends on how the connection fails, so only the lead-in is
      // fixed and the size check makes sure that something follows it.
      EXPECT_TRUE(rig.notice().startsWith(QStringLiteral("Refresh failed: "))) << rig.notice().toStdString();
      EXPECT_GT(rig.notice().size(), QStringLiteral("Refresh failed: ").size()) << "with the reason";
    }
  }
}

// The space left by the headers is shared among the open tables, and an open table has a cost of
// its own: two in 700 get 202 each, 404 together, where one alone gets 442. The result is never
// below 72, which also covers no open table, where there is nothing to divide by, an unknown
// space, and four open in 300.
TEST(SubscriptionsTab, TableHeightsShareTheSpaceTheHeadersLeave) {
  struct Case {
    std::optional<int> available;
    int subscriptions;
    int expanded;
    int height;
  };
  const Case cases[] = {{700, 3, 1, 442}, {700, 3, 2, 202},         {700, 3, 0, 72},
                        {300, 4, 4, 72},  {std::nullopt, 2, 1, 72}, {200000, 200, 200, 893}};
  for (const Case& c : cases) {
    EXPECT_EQ(subscriptionTableHeight(c.available, c.subscriptions, c.expanded), c.height)
        << c.subscriptions << "/" << c.expanded;
  }
}

TEST(SubscriptionsTab, DeletingAsksAndDeletingWhatIsGoneShowsNothing) {
  PageRig rig(sixNodes(), {subscriptionRecord(100, QStringLiteral("Main"), {4})});
  NodesScreen& page = rig.open(QStringLiteral("subscriptions"));
  // A copy, because the list is empty after the first deletion and the second attempt still needs
  // the subscription.
  const NodeSubscription subscription = rig.rig.subscriptions->subscriptions().value().front();
  page.deleteSubscription(subscription);
  pump();
  EXPECT_EQ(rig.confirmationMessage(), QStringLiteral("Delete the subscription and its nodes \"Main\"?"));
  ASSERT_TRUE(rig.answer("confirmation-confirm"));
  ASSERT_TRUE(rig.until([&] { return rig.rig.subscriptions->subscriptions().value().empty(); }));
  EXPECT_TRUE(rig.unhandled.empty());
  // Deleting again what is gone changes nothing: no notice, nothing for the hook.
  page.deleteSubscription(subscription);
  pump();
  // The question is asked again although the subscription is gone, so it has to be answered for
  // the second deletion to run at all.
  ASSERT_TRUE(rig.answer("confirmation-confirm"));
  rig.settle(100);
  EXPECT_TRUE(rig.unhandled.empty());
  EXPECT_TRUE(rig.notice().isEmpty());
}

// The connect is started by the page but outlives it, so its failure has to be shown by something
// that does not belong to the page.
TEST(SubscriptionsTab, ConnectingLeavesForHomeAndShowsAFailureWhereverTheUserIs) {
  PageRig rig(sixNodes(), {subscriptionRecord(100, QStringLiteral("Main"), {4})});
  NodesScreen& page = rig.open(QStringLiteral("subscriptions"));
  rig.subscriptionFailure = QStringLiteral("No node passed");
  page.connectSubscription(rig.rig.subscriptions->subscriptions().value().front());
  // Deleted before the pump, so whatever the connect still has to do runs without the page. The
  // page reference must not be used after this line.
  delete rig.page.data();  // the router left the page
  pump();
  EXPECT_EQ(rig.navigations, std::vector<QString>{QStringLiteral("/home")});
  ASSERT_EQ(rig.subscriptionConnects.size(), 1U);
  EXPECT_EQ(rig.notice(), QStringLiteral("No node passed"));
}

// ---- Filter row, progress bar, footer ----

TEST(NodesFilterRow, ChipsAndSearchShareOneFilter) {
  PageRig rig(sixNodes());
  NodesScreen& page = rig.open();
  NodesFilterRow* row = page.filterRow();
  // A reference to the live state, so the checks below read what the clicks have just written
  // without asking for it again.
  State<NodesFilter>& filter = rig.rig.nodes->filter();
  QTest::mouseClick(row->chip(2), Qt::LeftButton);  // RES
  QTest::keyClicks(row->search(), QStringLiteral("tok"));
  EXPECT_EQ(filter.value().ipType, NodeIpType::home);
  EXPECT_EQ(filter.value().query, QStringLiteral("tok"));
  EXPECT_TRUE(row->chip(2)->isSelected());
  QTest::mouseClick(row->chip(1), Qt::LeftButton);  // IDC
  QTest::mouseClick(row->chip(4), Qt::LeftButton);  // Trojan
  // The address types and the protocols are two fields of the filter but one choice for the user:
  // picking Trojan sets the protocol and clears the IDC chosen just before.
  EXPECT_FALSE(filter.value().ipType.has_value());
  EXPECT_EQ(filter.value().protocol, NodeProtocol::trojan);
  int selected = 0;
  for (int i = 0; i < 6; ++i) selected += row->chip(i)->isSelected() ? 1 : 0;
  EXPECT_EQ(selected, 1);
  QTest::mouseClick(row->chip(0), Qt::LeftButton);  // All
  // "All" clears both fields but keeps the typed query, since the search is not one of the chips.
  EXPECT_EQ(filter.value(), (NodesFilter{QStringLiteral("tok"), std::nullopt, std::nullopt}));
  EXPECT_TRUE(row->chip(0)->isSelected());
}

// To a screen reader the chips are radio buttons, the one in use checked;
// its toggle sets the filter as a click does, and a filter set elsewhere
// moves the check.
TEST(NodesFilterRow, TheChipInUseIsTheCheckedRadioButton) {
  PageRig rig(sixNodes());
  NodesScreen& page = rig.open();
  NodesFilterRow* row = page.filterRow();
  State<NodesFilter>& filter = rig.rig.nodes->filter();
  // Returns every checked chip, not just the first, so comparing with a one-element list also
  // proves that no other is checked.
  const auto checkedChips = [&] {
    std::vector<int> checked;
    for (int i = 0; i < 6; ++i) {
      QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(row->chip(i));
      EXPECT_EQ(accessible->role(), QAccessible::RadioButton) << i;
      if (accessible->state().checked) checked.push_back(i);
    }
    return checked;
  };
  EXPECT_EQ(checkedChips(), std::vector<int>{0});
  QAccessible::queryAccessibleInterface(row->chip(3))
      ->actionInterface()
      ->doAction(QAccessibleActionInterface::toggleAction());  // VLESS
  pump();
  EXPECT_EQ(filter.value().protocol, NodeProtocol::vlessVision);
  EXPECT_EQ(checkedChips(), std::vector<int>{3});
  // A chip is not a switch: a second press does not turn it off, and only another chip or "All"
  // leaves it.
  QTest::mouseClick(row->chip(3), Qt::LeftButton);  // pressed again, it stays
  EXPECT_EQ(filter.value().protocol, NodeProtocol::vlessVision);
  EXPECT_EQ(checkedChips(), std::vector<int>{3});
  // Set without touching the row, which therefore has to take its selection from the shared filter
  // and not from its own clicks.
  filter.set(NodesFilter{QString(), NodeIpType::idc, std::nullopt});
  pump();
  EXPECT_EQ(checkedChips(), std::vector<int>{1});
}

// In the mode with both tests the share is the sum of the two over twice the total: 10 + 3 of 20
// is 65%, and 1 of 16 is 6.25, shown as 6%. With one test only that test counts, as in 1 of 4 for
// 25%. A total of 0 gives 0%, and counts beyond the total are written as they are, 9/3, while the
// percentage stops at 100.
TEST(NodeTestProgressBar, TextAndPercentByMode) {
  struct Case {
    NodeTestProgress progress;
    const char* text;
  };
  const Case cases[] = {
      {{10, 10, 3, true, NodeTestMode::both}, "Total 10 · Ping 10/10 · Connection 3/10 · 65%"},
      {{4, 1, 0, true, NodeTestMode::ping}, "Total 4 · Ping 1/4 · 25%"},
      {{4, 0, 3, true, NodeTestMode::connection}, "Total 4 · Connection 3/4 · 75%"},
      {{0, 0, 0, true, NodeTestMode::both}, "Total 0 · Ping 0/0 · Connection 0/0 · 0%"},
      {{8, 1, 0, true, NodeTestMode::both}, "Total 8 · Ping 1/8 · Connection 0/8 · 6%"},
      {{3, 9, 9, true, NodeTestMode::both}, "Total 3 · Ping 9/3 · Connection 9/3 · 100%"},
  };
  QWidget context;
  for (const Case& c : cases)
    EXPECT_EQ(nodeTestProgressText(&context, c.progress), QString::fromUtf8(c.text));
  EXPECT_EQ(nodeTestProgressPercent(0.125), 13);  // halves away from zero
  // Shares below zero are held at 0.
  EXPECT_EQ(nodeTestProgressPercent(-0.5), 0);
  // Not a number needs care of its own, because comparisons with it are false and a plain range
  // check would let it through to the conversion to int.
  EXPECT_EQ(nodeTestProgressPercent(std::numeric_limits<double>::quiet_NaN()), 0);
}

}  // namespace
}  // namespace zelk
