/*
 * Exercises node groups from two pure helpers up to the live page and its dialog, with real
 * widgets driven by clicks, setters and stored records. GroupsRig puts the page in the rig's
 * window and records what the page asks for in vectors that the tests read back; GroupsDialogRig
 * opens the dialog over the same window and the same repositories. The usual path is to build a
 * rig, open the page or dialog, change a repository, pump the event loop and then look at the
 * widgets. Groups are stored with id 0 and looked up as 1, 2, 3, so the order of the store calls
 * matters. The screenshot tests at the end reuse both rigs, once per language.
 */
#include <algorithm>
#include <functional>

#include <QAccessible>
#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

#include "features/node_groups/screens/node_group_dialog.h"
#include "features/node_groups/screens/node_groups_screen.h"
#include "features/node_groups/views/node_group_card.h"
#include "tests/features/nodes/support/nodes_page_fixture.h"
#include "tests/support/language_direction.h"
#include "tests/support/layout_check.h"
#include "tests/support/screenshot_check.h"
#include "ui/services/app_assets.h"

namespace zelk {
namespace {

using test::nodeJson;
using test::PageRig;
using test::pump;
using test::socks;
using test::subscriptionRecord;

// Only the country is set, since the ranking is tested on that alone. The text is read as UTF-8
// because one case holds a letter outside ASCII.
Node countryNode(const char* country) {
  Node node;
  node.country = QString::fromUtf8(country);
  return node;
}

// In the first case "jp" and " JP " count together as JP 2, and "uk" joins "GB" as GB 2. The tie
// is then settled by code, so GB comes before JP. The empty text, "XYZ" and "U1" are not
// two-letter codes and leave no entry.
TEST(NodeGroupCountries, RankByCountThenCode) {
  struct Case {
    std::vector<const char*> countries;
    std::vector<std::pair<QString, int>> ranking;
  };
  const Case cases[] = {
      {{"jp", " JP ", "uk", "GB", "", "XYZ", "U1"}, {{QStringLiteral("GB"), 2}, {QStringLiteral("JP"), 2}}},
      {{"US", "DE", "US", "JP", "DE"},
       {{QStringLiteral("DE"), 2}, {QStringLiteral("US"), 2}, {QStringLiteral("JP"), 1}}},
      {{}, {}},
      {{"é1", "1a", "../x"}, {}},
  };
  for (const Case& c : cases) {
    std::vector<Node> members;
    for (const char* code : c.countries) members.push_back(countryNode(code));
    EXPECT_EQ(rankNodeGroupCountries(members), c.ranking);
  }
}

// The second argument, 300, is the answer for text that is not a whole number. Outer spaces and a
// sign are accepted. 2147483647 is the largest value taken; one more gives 300 and is not clamped
// to the limit.
TEST(NodeGroupWholeNumber, SignedDecimalWithin32Bits) {
  const std::pair<const char*, std::int64_t> cases[] = {{"300", 300},
                                                        {" 42 ", 42},
                                                        {"-5", -5},
                                                        {"+7", 7},
                                                        {"abc", 300},
                                                        {"1.5", 300},
                                                        {"", 300},
                                                        {"-", 300},
                                                        {"99999999999", 300},
                                                        {"2147483647", 2147483647},
                                                        {"2147483648", 300},
                                                        {"1e3", 300}};
  for (const auto& [text, value] : cases)
    EXPECT_EQ(nodeGroupWholeNumber(QString::fromUtf8(text), 300), value) << text;
}

// Tests that store the result pass id 0 and find the group under the id it was given on storing.
// Member ids are kept as passed, so a test can hand in duplicates or ids of nodes that do not
// exist.
NodeGroup group(std::int64_t id, const char* name, std::vector<std::int64_t> ids,
                NodeGroupStrategy strategy = NodeGroupStrategy::leastPing) {
  NodeGroup g;
  g.id = id;
  g.name = QString::fromUtf8(name);
  g.nodeIds = std::move(ids);
  g.strategy = strategy;
  // A loopback address, so a request to it would not leave the machine.
  g.healthCheckUrl = QStringLiteral("http://127.0.0.1:1/generate_204");
  return g;
}

// The callbacks given to the page and the dialog capture this rig by pointer, so the rig must stay
// where it is for as long as either of them can call back.
struct GroupsRig : PageRig {
  // The window's layout makes the window the page's parent, so the page is deleted with it. This
  // pointer only watches and turns null then.
  QPointer<NodeGroupsScreen> groupsPage;
  // Groups the page asked to use, in call order, refused ones included.
  std::vector<NodeGroup> used;
  // One entry for each time the page asked for the dialog; an entry without a value means that no
  // group was passed to edit.
  std::vector<std::optional<NodeGroup>> dialogs;
  std::optional<QString> useFailure;  // what the controller answers a use with
  using PageRig::PageRig;

  NodeGroupsScreen& openGroups() {
    groupsPage = new NodeGroupsScreen(
        NodeGroupsScreenInputs{
            .groups = *rig.groups,
            .nodes = *rig.nodes,
            .selectGroup =
                [this](const NodeGroup& g) {
                  // Recorded before the failure is looked at, so a test can count attempts
                  // whatever their outcome.
                  used.push_back(g);
                  // Read at the time of the call, so a test may set the failure after the page has
                  // been built. The exception's text is the reason the page shows after its own
                  // prefix.
                  if (useFailure)
                    return SharedResult<>::failed(
                        std::make_exception_ptr(std::runtime_error(useFailure->toStdString())));
                  return SharedResult<>::completed();
                },
            .navigate = [this](const QString& location) { navigations.push_back(location); },
            .showGroupDialog = [this](QWidget*,
                                      const std::optional<NodeGroup>& edit) { dialogs.push_back(edit); },
        },
        &window);
    window.layout()->addWidget(groupsPage);
    pump();
    return *groupsPage;
  }
  // A failed ASSERT in here leaves only this helper: the failure is recorded, but the calling test
  // goes on.
  void store(NodeGroup g) { ASSERT_TRUE(rig.drive(rig.groups->create(std::move(g)))); }
  // The dialog works on the rig's own repositories, so what it saves can be read from the same
  // list the page shows. Its navigations land in the same vector as the page's.
  NodeGroupDialogInputs dialogInputs() {
    return NodeGroupDialogInputs{*rig.groups, *rig.nodes, *rig.subscriptions, testNavigation,
                                 [this](const QString& location) { navigations.push_back(location); }};
  }
};

TEST(NodeGroupsPage, StatesCountsAndCards) {
  GroupsRig rig(test::Seed{nodeJson(1, socks(1)), nodeJson(2, socks(2))});
  NodeGroupsScreen& page = rig.openGroups();
  // The first load must be over before the empty state can be told from the loading one.
  rig.until([&] { return !rig.rig.groups->groups().value().isLoading(); });
  pump();
  EXPECT_EQ(page.body()->objectName(), QStringLiteral("node-groups-empty"));
  // Writing the observable value directly forces a state that the storage would not give on
  // request. The stored records are untouched.
  rig.rig.groups->groups().set(NodeGroupsValue::loading());
  pump();
  // While loading there is no list to count, and the total reads 0.
  EXPECT_EQ(page.counts()->text(), QStringLiteral("Total 0"));
  EXPECT_EQ(page.body()->objectName(), QStringLiteral("node-groups-loading"));
  rig.rig.groups->groups().set(NodeGroupsValue::error(QStringLiteral("broken")));
  pump();
  EXPECT_EQ(page.body()->objectName(), QStringLiteral("node-groups-error"));
  EXPECT_EQ(page.body()->findChild<QLabel*>(QStringLiteral("node-groups-error-text"))->text(),
            QStringLiteral("Failed to load: broken"));
  // Replaces the forced error with what is really stored, so the groups added next start from a
  // normal list.
  ASSERT_TRUE(rig.rig.drive(rig.rig.groups->refresh()));
  // Neither 77 nor 78 is a seeded node. The card must count the members that exist, which gives 0,
  // and show its label for having no countries.
  rig.store(group(0, "Empty now", {77, 78}));
  // Node 1 is listed twice but counts once, so the card shows 2 and not 3.
  rig.store(group(0, "Two", {1, 2, 1}));
  pump();
  EXPECT_EQ(page.counts()->text(), QStringLiteral("Total 2"));
  NodeGroupCard* empty = page.card(1);
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(empty->countLabel()->text(), QStringLiteral("0"));
  // isHidden reads the widget's own hidden flag, so the answer does not depend on whether its
  // parents are on screen.
  EXPECT_FALSE(empty->noCountries()->isHidden());
  EXPECT_EQ(page.card(2)->countLabel()->text(), QStringLiteral("2"));
}

// A group that is already current is not a reason to skip the call: one click must still reach the
// controller once and lead to the home page.
TEST(NodeGroupsPage, UsingTheCurrentGroupCallsTheControllerAgainAndGoesHome) {
  GroupsRig rig(test::Seed{nodeJson(1, socks(1))});
  NodeGroupsScreen& page = rig.openGroups();
  rig.store(group(0, "G", {1}));
  // Made current through the observable and not by a click, so the list of uses is still empty
  // when the button is pressed.
  rig.rig.groups->currentGroupId().set(1);
  pump();
  ASSERT_TRUE(page.card(1)->isCurrent());
  QTest::mouseClick(page.card(1)->useButton(), Qt::LeftButton);
  pump();
  ASSERT_EQ(rig.used.size(), 1U);
  EXPECT_EQ(rig.navigations, std::vector<QString>{QStringLiteral("/home")});
}

TEST(NodeGroupsPage, ANarrowWindowKeepsTheTableWidthAndScrollsSideways) {
  GroupsRig rig(test::Seed{nodeJson(1, socks(1))}, {}, {600, 500});
  NodeGroupsScreen& page = rig.openGroups();
  rig.store(group(0, "G", {1}));
  pump();
  EXPECT_GE(page.listArea()->widget()->width(), NodeGroupColumns::kMinTableWidth);
  // A maximum above 0 means the content is wider than the viewport, so the columns are reached by
  // scrolling and are not squeezed into 600 pixels.
  EXPECT_GT(page.listArea()->horizontalScrollBar()->maximum(), 0);
}

TEST(NodeGroupsPage, DismissingTheDeleteConfirmationDeletesNothing) {
  GroupsRig rig(test::Seed{nodeJson(1, socks(1))});
  NodeGroupsScreen& page = rig.openGroups();
  rig.store(group(0, "Keep me", {1}));
  pump();
  QTest::mouseClick(page.card(1)->deleteButton(), Qt::LeftButton);
  pump();
  EXPECT_EQ(rig.confirmationMessage(), QString::fromUtf8("Delete 「Keep me」?"));
  // The confirmation is the dialog opened last in this window. Dismissing it closes it without
  // pressing either answer.
  ASSERT_TRUE(ModalDialogHost::openIn(&rig.window).last()->dismiss());
  // There is no event to wait for when nothing should happen, so the loop runs for a while to let
  // a wrong deletion show itself.
  rig.settle(20);
  EXPECT_EQ(rig.rig.groups->list().size(), 1U);
  // The same button followed by a real confirmation does delete. This shows that the group
  // survived above because of the dismissal and not because deleting has no effect.
  QTest::mouseClick(page.card(1)->deleteButton(), Qt::LeftButton);
  pump();
  ASSERT_TRUE(rig.answer("confirmation-confirm"));
  ASSERT_TRUE(rig.until([&] { return rig.rig.groups->list().empty(); }));
}

// A change of the nodes, the groups or the current group changes the cards
// in place: the same row widgets, the keyboard focus where it was, the new
// figures shown.
TEST(NodeGroupsPage, CardsChangeInPlaceAndKeepTheFocus) {
  // One row of the table: apply changes a repository, and check looks at what the page shows
  // afterwards. The steps about widgets and focus are shared by all rows and sit in the loop
  // below.
  struct Change {
    const char* name;
    std::function<void(GroupsRig&)> apply;
    std::function<void(NodeGroupsScreen&)> check;
  };
  const std::vector<Change> changes = {
      {"a member node is deleted",
       [](GroupsRig& r) {
         // Works on a copy of the list and sets it back as a whole, so the page sees one change.
         // The group {1, 2} loses node 2 and its card goes from 2 to 1.
         std::vector<Node> left = r.rig.nodes->list();
         left.erase(std::remove_if(left.begin(), left.end(), [](const Node& n) { return n.id == 2; }),
                    left.end());
         r.rig.nodes->nodes().set(NodesValue::data(left));
       },
       [](NodeGroupsScreen& page) { EXPECT_EQ(page.card(1)->countLabel()->text(), QStringLiteral("1")); }},
      {"the group becomes the current one", [](GroupsRig& r) { r.rig.groups->currentGroupId().set(1); },
       [](NodeGroupsScreen& page) { EXPECT_TRUE(page.card(1)->isCurrent()); }},
      {"another group is added", [](GroupsRig& r) { r.store(group(0, "Third", {1})); },
       [](NodeGroupsScreen& page) {
         // Two groups are stored before the change is applied, so this one gets id 3. The ASSERT
         // guards the lookup and, on failure, leaves only this lambda.
         ASSERT_NE(page.card(3), nullptr);
         EXPECT_EQ(page.counts()->text(), QStringLiteral("Total 3"));
       }},
      {"the group itself is renamed",
       [](GroupsRig& r) {
         // The copy keeps its id, which is how the update finds the stored group and how the card
         // stays card 1.
         NodeGroup renamed = r.rig.groups->list().front();
         renamed.name = QStringLiteral("Renamed");
         ASSERT_TRUE(r.rig.drive(r.rig.groups->updateGroup(renamed)));
       },
       [](NodeGroupsScreen& page) {
         EXPECT_EQ(page.card(1)->nameLabel()->text(), QStringLiteral("Renamed"));
         EXPECT_EQ(page.card(1)->group().name, QStringLiteral("Renamed"));
       }},
      {"the other group is deleted",
       [](GroupsRig& r) { ASSERT_TRUE(r.rig.drive(r.rig.groups->deleteGroup(2))); },
       [](NodeGroupsScreen& page) { EXPECT_EQ(page.card(2), nullptr); }},
  };
  for (const Change& change : changes) {
    SCOPED_TRACE(change.name);
    // A new rig for each change, so that no row of the table sees the effects of an earlier one.
    GroupsRig rig(test::Seed{nodeJson(1, socks(1)), nodeJson(2, socks(2))});
    NodeGroupsScreen& page = rig.openGroups();
    rig.store(group(0, "First", {1, 2}));
    rig.store(group(0, "Second", {2}));
    pump();
    // Qt reports keyboard focus only for widgets of the active window, so without this hasFocus
    // would be false even after setFocus.
    QApplication::setActiveWindow(&rig.window);
    // A QPointer turns null when its widget is deleted. Comparing plain addresses would not be
    // enough, since a rebuilt card could be placed at the address of the old one.
    QPointer<NodeGroupCard> before = page.card(1);
    ASSERT_NE(before, nullptr);
    QPointer<QToolButton> edit = before->editButton();
    edit->setFocus();
    pump();
    // Confirms the starting point; otherwise a focus that was never gained could be taken for one
    // lost by the change.
    ASSERT_TRUE(edit->hasFocus());
    change.apply(rig);
    pump();
    // Must come before the pointers are used: if the card or its button was rebuilt, the test
    // stops here and does not follow a null pointer.
    ASSERT_TRUE(before && edit);
    EXPECT_EQ(page.card(1), before.data());
    EXPECT_TRUE(edit->hasFocus());
    EXPECT_EQ(QApplication::focusWidget(), edit.data());
    change.check(page);
    // The kept card's actions act on the group it shows now.
    QTest::mouseClick(page.card(1)->editButton(), Qt::LeftButton);
    ASSERT_EQ(rig.dialogs.size(), 1U);
    ASSERT_TRUE(rig.dialogs.front().has_value());
    // After the rename this is "Renamed", and "First" in the other cases. A button still bound to
    // the group it was created with would fail the rename case.
    EXPECT_EQ(rig.dialogs.front()->name, page.card(1)->group().name);
  }
}

// A use the controller refuses says why and stays on the page; a delete the
// storage refuses says why, and the group stays listed.
TEST(NodeGroupsPage, AFailedUseOrDeleteSaysWhy) {
  {
    // The braces end this rig and its window before the second one is built, so the notice of the
    // failed use cannot be mistaken for the notice of the failed delete.
    GroupsRig rig(test::Seed{nodeJson(1, socks(1))});
    NodeGroupsScreen& page = rig.openGroups();
    rig.store(group(0, "G", {1}));
    pump();
    rig.useFailure = QStringLiteral("core refused");
    QTest::mouseClick(page.card(1)->useButton(), Qt::LeftButton);
    ASSERT_TRUE(rig.until([&] { return !rig.notice().isEmpty(); }));
    EXPECT_EQ(rig.notice(), QStringLiteral("Unable to use group: core refused"));
    // Going home is tied to success: a refused use must leave the list of navigations empty.
    EXPECT_TRUE(rig.navigations.empty());
  }
  GroupsRig rig(test::Seed{nodeJson(1, socks(1))});
  NodeGroupsScreen& page = rig.openGroups();
  rig.store(group(0, "G", {1}));
  pump();
  // The settings box closed under the page: the removal cannot be written.
  ASSERT_TRUE(rig.rig.drive(rig.rig.settingsBox->close()));
  QTest::mouseClick(page.card(1)->deleteButton(), Qt::LeftButton);
  pump();
  ASSERT_TRUE(rig.answer("confirmation-confirm"));
  // Only the prefix is compared, because the rest is the storage's own message. The notice is
  // printed if the wait runs out.
  ASSERT_TRUE(rig.until([&] { return rig.notice().startsWith(QStringLiteral("Delete failed: ")); }))
      << rig.notice().toStdString();
  EXPECT_GT(rig.notice().size(), QStringLiteral("Delete failed: ").size()) << "with the reason";
}

// ---- dialog ----

std::vector<nlohmann::ordered_json> dialogNodes() {
  // 1..3 own; 4 (tested ok), 5 (failed) in subscription 100; 200 is empty and untested.
  return {nodeJson(1, socks(1), 30), nodeJson(2, socks(2)), nodeJson(3, socks(3), 10),
          nodeJson(4, socks(4), 40), nodeJson(5, socks(5), 0)};
}

// Adds the dialog to the page rig without opening the page: a test calls show, and what the dialog
// does is read from the repositories and vectors of the base.
struct GroupsDialogRig : GroupsRig {
  // Turns null when the dialog is destroyed, which the tests use as the sign that it has closed.
  // Check it before using a reference that show returned earlier.
  QPointer<NodeGroupDialog> dialog;
  using GroupsRig::GroupsRig;
  // Without an argument the dialog starts a new group; with one it edits the group passed.
  NodeGroupDialog& show(std::optional<NodeGroup> edit = std::nullopt) {
    showNodeGroupDialog(&window, dialogInputs(), std::move(edit));
    // The dialog is not handed back by the call above, so it is taken from the window's open
    // dialogs, where the newest is last. It must be a NodeGroupDialog, or the cast gives null.
    dialog = qobject_cast<NodeGroupDialog*>(ModalDialogHost::openIn(&window).last()->dialog());
    pump();
    return *dialog;
  }
  // Looks through the whole dialog by object name and gives null when nothing matches. Callers
  // cast the result statically, so they must know the widget's real type.
  QWidget* key(const QString& name) { return dialog->findChild<QWidget*>(name); }
};

TEST(NodeGroupDialog, MembersAreStoredInTickingOrderWithDefaultsForBadNumbers) {
  GroupsDialogRig rig(dialogNodes(), {subscriptionRecord(100, QStringLiteral("Sub"), {4, 5}),
                                      subscriptionRecord(200, QStringLiteral("Untested"), {})});
  NodeGroupDialog& dialog = rig.show();
  // Own nodes 3 (latency 10) and 1 (30) lead. Node 2 has no latency and follows them, yet stays
  // ahead of node 4 (40), which belongs to a subscription.
  EXPECT_EQ(dialog.available(),
            (std::vector<std::int64_t>{3, 1, 2, 4}));  // proxy latency order, failed 5 absent
  // Ticked as 3, 1, 2, so a list saved in the order of the ids would be noticed.
  dialog.toggleNode(3);
  dialog.toggleNode(1);
  dialog.toggleNode(2);
  static_cast<QLineEdit*>(rig.key(QStringLiteral("node-group-name")))->setText(QStringLiteral("  Route  "));
  // Neither "1.5" nor "abc" is a whole number. Saving goes on without an error and stores the
  // defaults, 300 for the interval and 50 for the tolerance.
  static_cast<QLineEdit*>(rig.key(QStringLiteral("node-group-interval")))->setText(QStringLiteral("1.5"));
  static_cast<QLineEdit*>(rig.key(QStringLiteral("node-group-tolerance")))->setText(QStringLiteral("abc"));
  dialog.setStrategy(NodeGroupStrategy::fallback);
  // The tolerance field is hidden together with its holder under the fallback strategy, but a
  // tolerance is still saved.
  EXPECT_TRUE(rig.key(QStringLiteral("node-group-tolerance"))->parentWidget()->isHidden());
  dialog.submit();
  // The dialog closes itself once the group is saved, so its end is the moment from which the
  // repository can be read.
  ASSERT_TRUE(rig.until([&] { return !rig.dialog; }));
  ASSERT_EQ(rig.rig.groups->list().size(), 1U);
  const NodeGroup saved = rig.rig.groups->list().front();
  EXPECT_EQ(saved.name, QStringLiteral("Route"));
  EXPECT_EQ(saved.nodeIds, (std::vector<std::int64_t>{3, 1, 2}));
  EXPECT_EQ(saved.interval, 300);
  EXPECT_EQ(saved.tolerance, 50);
  EXPECT_EQ(saved.strategy, NodeGroupStrategy::fallback);
  EXPECT_EQ(rig.notice(), QString::fromUtf8("Saved 「Route」"));
}

// The first submit lacks both a name and members, and only the name is reported. Once the name is
// filled in, the same submit gets as far as the members.
TEST(NodeGroupDialog, ChecksReportTheNameFirstThenTheMembers) {
  GroupsDialogRig rig(dialogNodes(), {subscriptionRecord(100, QStringLiteral("Sub"), {4, 5})});
  NodeGroupDialog& dialog = rig.show();
  dialog.submit();
  EXPECT_EQ(dialog.shownError(), QStringLiteral("Enter a name"));
  static_cast<QLineEdit*>(rig.key(QStringLiteral("node-group-name")))->setText(QStringLiteral("G"));
  dialog.submit();
  EXPECT_EQ(dialog.shownError(), QStringLiteral("Select at least one node"));
}

TEST(NodeGroupDialog, FailedSubscriptionMembersAreNeitherListedNorSaved) {
  GroupsDialogRig rig(dialogNodes(), {subscriptionRecord(100, QStringLiteral("Sub"), {4, 5})});
  rig.store(group(0, "Old", {5}));
  NodeGroupDialog& dialog = rig.show(rig.rig.groups->list().front());
  // Node 5 has latency 0, which counts as failed, so the group's only stored member is not taken
  // over as a tick.
  EXPECT_TRUE(dialog.chosen().empty());
  // The name comes from the edited group, so this submit passes the name check and stops at the
  // empty selection.
  dialog.submit();
  EXPECT_EQ(dialog.shownError(), QStringLiteral("Select at least one node"));
  dialog.toggleNode(4);
  dialog.submit();
  ASSERT_TRUE(rig.until([&] { return !rig.dialog; }));
  // Saving writes the ticks and not the old members plus the ticks, so node 5 is gone from the
  // stored group.
  EXPECT_EQ(rig.rig.groups->list().front().nodeIds, std::vector<std::int64_t>{4});
}

TEST(NodeGroupDialog, MemberListTicksSectionsAndLeadsToTheSubscriptionTest) {
  std::vector<nlohmann::ordered_json> nodes = dialogNodes();
  // Node 6 has failed too. It makes subscription 300 one with members but none to offer, unlike
  // 200, which has no members at all.
  nodes.push_back(nodeJson(6, socks(6), 0));
  GroupsDialogRig rig(nodes, {subscriptionRecord(100, QStringLiteral("Sub"), {4, 5}),
                              subscriptionRecord(200, QStringLiteral("Untested"), {}),
                              subscriptionRecord(300, QStringLiteral("All failed"), {6})});
  NodeGroupDialog& dialog = rig.show();
  dialog.toggleNode(1);
  dialog.toggleNode(2);
  auto* mine = rig.dialog->findChild<QCheckBox*>(QStringLiteral("node-group-source-select-mine"));
  ASSERT_NE(mine, nullptr);
  EXPECT_EQ(mine->checkState(), Qt::PartiallyChecked);
  EXPECT_EQ(rig.dialog->findChild<QLabel*>(QStringLiteral("node-group-source-count-mine"))->text(),
            QStringLiteral("2 / 3"));
  // A click on a partly ticked section completes it: 2 of 3 becomes 3 of 3 and does not go back to
  // none.
  mine->click();
  pump();
  EXPECT_EQ(dialog.chosen().size(), 3U);
  auto* empty = rig.dialog->findChild<QCheckBox*>(QStringLiteral("node-group-source-select-200"));
  // A section with nothing to tick must not react, so its box is disabled.
  EXPECT_FALSE(empty->isEnabled());
  auto* needsTest = rig.dialog->findChild<QPushButton*>(QStringLiteral("node-group-subscription-test-200"));
  ASSERT_NE(needsTest, nullptr);
  // Compared through the translation key, so the test asks which message is shown and does not
  // depend on its wording. Subscriptions 200 and 300 must use different ones.
  EXPECT_EQ(needsTest->text(),
            DesktopI18nContext::trKey(needsTest, QStringLiteral("nodeGroups.subscriptionNeedsTest")));
  EXPECT_EQ(rig.dialog->findChild<QPushButton*>(QStringLiteral("node-group-subscription-test-300"))->text(),
            DesktopI18nContext::trKey(needsTest, QStringLiteral("nodeGroups.subscriptionNoAvailable")));
  QTest::mouseClick(needsTest, Qt::LeftButton);
  pump();
  // The dialog has to be gone by now, because the click moves the user to another page. The id
  // left in testNavigation tells that page which subscription is meant.
  EXPECT_FALSE(rig.dialog);
  EXPECT_EQ(rig.testNavigation.value(), std::optional<std::int64_t>(200));
  EXPECT_EQ(rig.navigations, std::vector<QString>{QStringLiteral("/nodes?tab=subscriptions")});
}

// The member list never grows wider than its view: a subscription's long
// "test it first" hint wraps, so every section's "k / n" counter and every
// member's address stay in sight.
TEST(NodeGroupDialog, TheMemberListFitsItsView) {
  std::vector<nlohmann::ordered_json> nodes = dialogNodes();
  nodes.push_back(nodeJson(6, socks(6), 0));
  GroupsDialogRig rig(nodes, {subscriptionRecord(100, QStringLiteral("Sub"), {4, 5}),
                              subscriptionRecord(200, QStringLiteral("Untested"), {}),
                              subscriptionRecord(300, QStringLiteral("All failed"), {6})});
  rig.show();
  auto* list = rig.dialog->findChild<QWidget*>(QStringLiteral("node-group-member-list"));
  ASSERT_NE(list, nullptr);
  // Each entry describes one layout problem found under the list. They are joined into the message
  // so that a failure names them all at once.
  const QStringList faults = test::layoutFaults(list, QStringLiteral("node group dialog, en"));
  EXPECT_TRUE(faults.isEmpty()) << faults.join(QLatin1Char('\n')).toStdString();
  auto* counter = rig.dialog->findChild<QLabel*>(QStringLiteral("node-group-source-count-mine"));
  ASSERT_NE(counter, nullptr);
  auto* scroll = rig.dialog->findChild<QScrollArea*>(QStringLiteral("node-group-member-scroll"));
  ASSERT_NE(scroll, nullptr);
  // Moves the counter's rectangle into the viewport's coordinates. Its own position is relative to
  // its parent and would not tell whether it is scrolled out of view.
  const QRect shown = QRect(counter->mapTo(scroll->viewport(), QPoint(0, 0)), counter->size());
  // The top right corner is the one to test: it is the first part to leave the view when the list
  // grows too wide.
  EXPECT_TRUE(scroll->viewport()->rect().contains(shown.topRight())) << "the counter is out of sight";
}

// A screen reader's toggle action ticks as a click does, once per action,
// for a member and for a source's tick box.
TEST(NodeGroupDialog, TheAccessibleToggleTicksMembersAndSources) {
  GroupsDialogRig rig(dialogNodes(), {subscriptionRecord(100, QStringLiteral("Sub"), {4, 5})});
  NodeGroupDialog& dialog = rig.show();
  // A key may name a tick box itself, as for a source, or a row that holds one, as for a member.
  // The cast tells them apart.
  const auto box = [&](const char* key) {
    QWidget* holder = rig.key(QString::fromLatin1(key));
    EXPECT_NE(holder, nullptr) << key;
    auto* tick = qobject_cast<QCheckBox*>(holder);
    return tick ? tick : holder->findChild<QCheckBox*>();
  };
  // Returns nothing, which lets it use ASSERT. It goes through the accessibility interface alone,
  // the way an assistive tool would, and never calls the box directly.
  const auto toggle = [&](const char* key) {
    QAccessibleInterface* face = QAccessible::queryAccessibleInterface(box(key));
    ASSERT_TRUE(face && face->actionInterface());
    ASSERT_TRUE(face->actionInterface()->actionNames().contains(QAccessibleActionInterface::toggleAction()));
    face->actionInterface()->doAction(QAccessibleActionInterface::toggleAction());
    pump();
  };
  using Ids = std::vector<std::int64_t>;
  toggle("node-group-member-3");
  // If one action toggled twice, the node would end up unticked, so this also proves that it acts
  // once.
  EXPECT_EQ(dialog.chosen(), Ids{3});
  EXPECT_TRUE(box("node-group-member-3")->isChecked());
  box("node-group-member-1")->click();
  pump();
  EXPECT_EQ(dialog.chosen(), (Ids{3, 1}));
  toggle("node-group-member-3");
  EXPECT_EQ(dialog.chosen(), Ids{1});
  // Only node 1 is ticked here, so the source is partly ticked and the toggle fills it.
  toggle("node-group-source-select-mine");
  Ids all = dialog.chosen();
  // Sorted because the order in which a whole source is added is not what this test is about.
  std::sort(all.begin(), all.end());
  EXPECT_EQ(all, (Ids{1, 2, 3}));
  EXPECT_EQ(box("node-group-source-select-mine")->checkState(), Qt::Checked);
  // From the fully ticked state the same action clears the source, so the two toggles cover both
  // directions.
  toggle("node-group-source-select-mine");
  EXPECT_TRUE(dialog.chosen().empty());
}

// A tick changes the rows it concerns and keeps every row widget, so the
// keyboard focus and the scroll position stay where they were.
TEST(NodeGroupDialog, TicksChangeTheRowsInPlace) {
  GroupsDialogRig rig(dialogNodes(), {subscriptionRecord(100, QStringLiteral("Sub"), {4, 5})});
  NodeGroupDialog& dialog = rig.show();
  QApplication::setActiveWindow(&rig.window);
  QPointer<QWidget> row = rig.key(QStringLiteral("node-group-member-3"));
  QPointer<QWidget> header = rig.key(QStringLiteral("node-group-source-mine"));
  ASSERT_TRUE(row && header);
  // The click goes to the row widget at a point of its own and not to the tick box, so the row
  // itself must turn it into a tick.
  QTest::mouseClick(rig.key(QStringLiteral("node-group-member-1")), Qt::LeftButton, {}, QPoint(200, 10));
  pump();
  QPointer<QCheckBox> box = row->findChild<QCheckBox*>();
  box->setFocus();
  box->click();
  pump();
  // Ticks a node of the other section, so the subscription's rows change as well while the watched
  // row keeps the focus.
  dialog.toggleNode(4);
  pump();
  ASSERT_TRUE(row && header && box);
  EXPECT_EQ(rig.key(QStringLiteral("node-group-member-3")), row.data());
  EXPECT_EQ(rig.key(QStringLiteral("node-group-source-mine")), header.data());
  EXPECT_TRUE(box->hasFocus());
  EXPECT_TRUE(box->isChecked());
  // Ticks came from a row click, a box click and a direct call, and all three feed one list in the
  // order they were made.
  EXPECT_EQ(dialog.chosen(), (std::vector<std::int64_t>{1, 3, 4}));
  // Nodes 1 and 3 of the three own ones give 2 / 3. The counter for the whole dialog below adds
  // node 4 and reads 3 / 4, since the failed node 5 is not on offer.
  EXPECT_EQ(rig.dialog->findChild<QLabel*>(QStringLiteral("node-group-source-count-mine"))->text(),
            QStringLiteral("2 / 3"));
  EXPECT_EQ(rig.dialog->findChild<QCheckBox*>(QStringLiteral("node-group-source-select-mine"))->checkState(),
            Qt::PartiallyChecked);
  EXPECT_EQ(rig.dialog->findChild<QLabel*>(QStringLiteral("node-group-counter"))->text(),
            QStringLiteral("3 / 4 selected"));
}

// Thousands of members: only the rows in and near the view are widgets, all
// of one height and stacked without overlap; a row far down is made when it
// is scrolled to, ticks like any other, and keeps the focus when scrolled away.
TEST(NodeGroupDialog, ALongListMakesOnlyTheRowsNearTheView) {
  constexpr int kCount = 1200;
  GroupsDialogRig rig(test::seedNodes(kCount, 50));
  NodeGroupDialog& dialog = rig.show();
  QApplication::setActiveWindow(&rig.window);
  NodeGroupMemberList* list = dialog.memberList();
  ASSERT_EQ(dialog.available().size(), std::size_t(kCount));
  EXPECT_GT(list->liveMemberRows(), 0);
  // A loose limit: it leaves room for rows prepared around the view but is far below the 1200 a
  // full build would give.
  EXPECT_LT(list->liveMemberRows(), 200);
  QScrollBar* bar = list->scrollArea()->verticalScrollBar();
  // The scroll range must cover all members and not only the rows that exist: 1200 rows at 20
  // pixels each would already make 24000.
  EXPECT_GT(bar->maximum(), kCount * 20);

  const std::int64_t last = dialog.available().back();
  // Asking for the row brings it into being and into view, which the visibility check below relies
  // on after the pump.
  QPointer<QWidget> far = list->memberRow(last);
  ASSERT_TRUE(far);
  pump();
  EXPECT_EQ(far->objectName(), QStringLiteral("node-group-member-%1").arg(last));
  EXPECT_TRUE(far->isVisible());
  QPointer<QCheckBox> box = far->findChild<QCheckBox*>();
  box->setFocus();
  box->click();
  pump();
  EXPECT_EQ(dialog.chosen(), std::vector<std::int64_t>{last});
  EXPECT_EQ(rig.dialog->findChild<QLabel*>(QStringLiteral("node-group-counter"))->text(),
            QStringLiteral("1 / %1 selected").arg(kCount));

  std::vector<QRect> placed;
  // The anchored pattern and the search among direct children leave out section headers and
  // widgets inside rows. The rows found share one parent, so their positions can be compared.
  for (QWidget* row : list->scrollArea()->widget()->findChildren<QWidget*>(
           QRegularExpression(QStringLiteral("^node-group-member-\\d+$")), Qt::FindDirectChildrenOnly)) {
    placed.push_back(row->geometry());
  }
  // Children are found in no promised order from top to bottom, and the comparison of neighbours
  // needs one.
  std::sort(placed.begin(), placed.end(), [](const QRect& a, const QRect& b) { return a.top() < b.top(); });
  for (std::size_t i = 1; i < placed.size(); ++i) {
    // QRect's bottom is its last pixel line, top + height - 1. A row at 0 with height 30 ends at
    // 29, so a next row starting at 30 passes and one at 29 overlaps.
    EXPECT_GT(placed[i].top(), placed[i - 1].bottom()) << i;
    EXPECT_EQ(placed[i].height(), placed[0].height()) << i;
  }

  // Scrolls away from the focused row. Deleting it would drop the focus, so it has to be kept
  // although it is far from the view.
  bar->setValue(0);
  pump();
  ASSERT_TRUE(far && box);
  EXPECT_TRUE(box->hasFocus());
  EXPECT_TRUE(box->isChecked());
  // Keeping the focused row must not keep the others it was made with.
  EXPECT_LT(list->liveMemberRows(), 200);
  ASSERT_NE(rig.key(QStringLiteral("node-group-member-1")), nullptr);
  dialog.selectAll();
  pump();
  // Ticks belong to the dialog and not to the row widgets, so members without a row are selected
  // too.
  EXPECT_EQ(dialog.chosen().size(), std::size_t(kCount));
  EXPECT_TRUE(rig.key(QStringLiteral("node-group-member-1"))->findChild<QCheckBox*>()->isChecked());
}

TEST(NodeGroupDialog, WithNothingToOfferTheListShowsItsHint) {
  // No nodes and no subscriptions are seeded, so nothing is on offer: the counter reads 0 / 0 and
  // selecting all is disabled.
  GroupsDialogRig rig;
  NodeGroupDialog& dialog = rig.show();
  EXPECT_EQ(rig.dialog->findChild<QLabel*>(QStringLiteral("node-group-counter"))->text(),
            QStringLiteral("0 / 0 selected"));
  EXPECT_FALSE(rig.key(QStringLiteral("node-group-select-all"))->isEnabled());
  EXPECT_TRUE(dialog.memberList()->scrollArea()->isHidden());
}

// ---- screenshots ----

class NodeGroupScreenshots : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override { setAppAssetFolder(QStringLiteral(ZELK_ASSET_DIR)); }
  QString language() const { return QString::fromUtf8(GetParam()); }
  // Pumps first so that pending layout and painting are done before the picture is taken. Saving
  // "empty" for "ar" gives node_groups_empty_ar, so languages do not overwrite each other.
  void save(QWidget& widget, const char* what) const {
    pump();
    test::checkedScreenshot(widget,
                            QStringLiteral("node_groups_%1_%2").arg(QString::fromUtf8(what), language()));
  }
};

// Fixed values keep the pictures comparable between runs. The id is worked into the address and
// the link, so each node differs. The result is JSON because that is what the rigs are seeded
// with.
nlohmann::ordered_json placedNode(std::int64_t id, const char* name, const char* country, int latency) {
  Node node;
  node.id = id;
  node.name = QString::fromUtf8(name);
  node.protocol = NodeProtocol::socks5;
  node.server = QStringLiteral("10.1.0.%1").arg(id);
  node.port = 1080;
  node.link = QStringLiteral("socks5://10.1.0.%1:1080#n%1").arg(id);
  node.country = QString::fromUtf8(country);
  node.latencyMs = latency;
  // Half the latency, rounded down: 45 gives 22. The values 0 and -1 are copied as they are,
  // because halving -1 would give 0 and so a different state.
  node.pingLatencyMs = latency > 0 ? latency / 2 : latency;
  return node.toJson();
}

// The set covers the cases a picture should show: several latencies, one of 0 and one of -1, and a
// right-to-left name that also appears in the left-to-right languages.
std::vector<nlohmann::ordered_json> placedNodes() {
  return {placedNode(1, "Tokyo 01", "JP", 45),    placedNode(2, "Osaka", "JP", 160),
          placedNode(3, "Frankfurt", "DE", 320),  placedNode(4, "Singapore", "SG", 0),
          placedNode(5, "Los Angeles", "US", 90), placedNode(6, "مسار الرياض", "SA", -1),
          placedNode(7, "Sub Seoul", "KR", 70),   placedNode(8, "Sub Paris", "FR", 120)};
}

// The page loading, failed with a long error, empty, and with three groups
// (the second current) at 700 wide.
TEST_P(NodeGroupScreenshots, PageStates) {
  GroupsRig rig(placedNodes(), {}, {700, 520}, language());
  // Set before the page is built, so its widgets are laid out in the right direction from the
  // start.
  test::setLanguageDirection(rig.window, language());
  NodeGroupsScreen& page = rig.openGroups();
  rig.until([&] { return !rig.rig.groups->groups().value().isLoading(); });
  save(rig.window, "empty");
  rig.rig.groups->groups().set(NodeGroupsValue::loading());
  save(rig.window, "loading");
  QString error = QStringLiteral("Failed to read the groups store: ");
  // Eight parts with offsets from 0 to 28672 make one text too long for a single line at this
  // window width.
  for (int i = 0; i < 8; ++i) error += QStringLiteral("the record at offset %1 is damaged; ").arg(i * 4096);
  rig.rig.groups->groups().set(NodeGroupsValue::error(error));
  save(rig.window, "failed");
  // The long error is shown whole, all its lines.
  auto* text = page.body()->findChild<QLabel*>(QStringLiteral("node-groups-error-text"));
  ASSERT_NE(text, nullptr);
  // heightForWidth is the height the wrapped text needs at its present width. A label lower than
  // that would cut off its last lines.
  EXPECT_GE(text->height(), text->heightForWidth(text->width()));
  // Leaves the forced error and returns to the stored list, which is still empty at this point.
  ASSERT_TRUE(rig.rig.drive(rig.rig.groups->refresh()));
  rig.store(group(0, "Asia fast lane", {1, 2, 5, 7}));
  rig.store(group(0, "Europe fallback", {3, 8}, NodeGroupStrategy::fallback));
  rig.store(group(0, "Balanced everywhere with a rather long name", {1, 3, 4, 6, 8},
                  NodeGroupStrategy::loadBalance));
  // The second group stored has id 2, so the middle card is drawn as the current one.
  rig.rig.groups->currentGroupId().set(2);
  pump();
  EXPECT_EQ(page.counts()->text().isEmpty(), false);
  save(rig.window, "three");
}

// The dialog with own nodes and two subscriptions, one of them needing a
// test, members ticked and the advanced part open.
TEST_P(NodeGroupScreenshots, Dialog) {
  std::vector<nlohmann::ordered_json> nodes = placedNodes();
  // Nodes 7 and 8 belong to the first subscription, which leaves 1 to 6 as own nodes. The second
  // subscription is empty and brings up the hint to test it.
  GroupsDialogRig rig(nodes,
                      {subscriptionRecord(100, QStringLiteral("Office subscription"), {7, 8}),
                       subscriptionRecord(200, QStringLiteral("Never tested"), {})},
                      {1000, 760}, language());
  test::setLanguageDirection(rig.window, language());
  NodeGroupDialog& dialog = rig.show();
  static_cast<QLineEdit*>(rig.key(QStringLiteral("node-group-name")))
      ->setText(QStringLiteral("Asia fast lane"));
  // Two own nodes and one from the subscription, so both sections appear partly ticked.
  dialog.toggleNode(1);
  dialog.toggleNode(5);
  dialog.toggleNode(7);
  // The advanced part is opened by a click, as a user would, after the other fields are filled.
  QTest::mouseClick(static_cast<QPushButton*>(rig.key(QStringLiteral("node-group-advanced"))),
                    Qt::LeftButton);
  pump();
  save(rig.window, "dialog");
}

// Each screenshot test runs once per value, so the two tests give six runs. Arabic brings in the
// right-to-left layout.
INSTANTIATE_TEST_SUITE_P(Languages, NodeGroupScreenshots, ::testing::Values("en", "zh", "ar"));

}  // namespace
}  // namespace zelk
