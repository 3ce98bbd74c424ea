#include <gtest/gtest.h>

#include <QAccessible>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QPushButton>

#include "ui/theme/theme.h"
#include "ui/widgets/dashboard_icons.h"
#include "ui/widgets/modal_dialog_host.h"
#include "ui/widgets/notice_host.h"
#include "features/connect/views/dashboard_screen.h"
#include "features/connect/views/node_picker_dialog.h"
#include "features/connect/views/outlet_pickers.h"
#include "tests/support/mirrored_painting.h"
#include "tests/ui/widgets/widget_test_support.h"
#include "tests/features/connect/views/dashboard_rig.h"

namespace zelk::test {
namespace {

NodeSubscription subscription(std::int64_t id, const QString& name, std::vector<std::int64_t> ids) {
  NodeSubscription s;
  s.id = id;
  s.name = name;
  s.nodeIds = std::move(ids);
  return s;
}

std::vector<Node> pickerNodes() {
  return {pickerNode(1, QStringLiteral("Austin"), QStringLiteral("US"), NodeProtocol::trojan),
          pickerNode(2, QStringLiteral("Tokyo"), QStringLiteral("JP"), NodeProtocol::trojan),
          pickerNode(3, QStringLiteral("Berlin"), QStringLiteral("DE"), NodeProtocol::vmess),
          pickerNode(4, QStringLiteral("Seattle"), QStringLiteral("US"), NodeProtocol::vmess),
          pickerNode(5, QStringLiteral("Osaka"), QStringLiteral("JP"), NodeProtocol::shadowsocks)};
}

std::vector<NodeSubscription> pickerSubscriptions() {
  // Node 4 is listed by both; it belongs to the first.
  return {subscription(10, QStringLiteral("Work"), {3, 4}),
          subscription(11, QStringLiteral("Spare"), {4, 5})};
}

QStringList shownNames(const NodePickerIndex& index, const QString& query) {
  QStringList names;
  for (const NodePickerIndex::Row& row : index.filter(query))
    names << (row.isHeader()
                  ? QStringLiteral("[%1 %2]").arg(index.sections()[row.section].title).arg(row.matches)
                  : index.node(row).name);
  return names;
}

TEST(NodePickerIndex, SectionsAndSearchTerms) {
  const NodePickerIndex index(pickerNodes(), pickerSubscriptions());
  const struct {
    const char* query;
    QStringList shown;
  } cases[] = {
      {"",
       {"[My nodes 2]", "Austin", "Tokyo", "[Subscriptions · Work 2]", "Berlin", "Seattle",
        "[Subscriptions · Spare 1]", "Osaka"}},
      {"   \t ",
       {"[My nodes 2]", "Austin", "Tokyo", "[Subscriptions · Work 2]", "Berlin", "Seattle",
        "[Subscriptions · Spare 1]", "Osaka"}},
      // "us" is a substring of Austin's name as much as a country code.
      {"us trojan", {"[My nodes 1]", "Austin"}},
      {"US  VMESS", {"[Subscriptions · Work 1]", "Seattle"}},
      {"work", {"[Subscriptions · Work 2]", "Berlin", "Seattle"}},
      {"10.0.5.1 443", {"[Subscriptions · Spare 1]", "Osaka"}},
      {"nowhere", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(shownNames(index, QString::fromUtf8(c.query)), c.shown);
  }
  EXPECT_EQ(index.sections()[0].viewId, QStringLiteral("node-picker-source-mine"));
  EXPECT_EQ(index.sections()[1].viewId, QStringLiteral("node-picker-source-10"));
  // A node offered twice is shown once, where it was first offered.
  std::vector<Node> twice = pickerNodes();
  twice.push_back(pickerNode(1, QStringLiteral("Austin again")));
  EXPECT_EQ(shownNames(NodePickerIndex(twice, {}), QStringLiteral("austin")),
            (QStringList{"[My nodes 1]", "Austin"}));
}

// The picker rows place their parts themselves: in Arabic they read from the
// right (leading mark, names, then the trailing mark or count).
TEST(DashboardPickers, RowsReadFromTheRightInArabic) {
  {
    SCOPED_TRACE("a choice row");
    const auto make = [] {
      return std::make_unique<PickerChoiceRow>(AppTheme::icon(DashboardGlyph::group), true,
                                               QStringLiteral("Work"), QStringLiteral("2 nodes"),
                                               PickerChoiceRow::Mark::selected);
    };
    EXPECT_EQ(test::mirroringFaults(make, {420, 56}), QStringList());
  }
  const auto make = []() -> std::unique_ptr<QWidget> {
    return std::make_unique<NodePickerDialog>(pickerNodes(), pickerSubscriptions(), std::int64_t(1), false);
  };
  const QSize size(460, 560);
  const QImage leftToRight = test::drawnIn(Qt::LeftToRight, make, size);
  const QImage rightToLeft = test::drawnIn(Qt::RightToLeft, make, size);
  // The rows' bands, as the list lays them out (the same in both directions).
  std::unique_ptr<QWidget> laidOut = make();
  laidOut->resize(size);
  laidOut->grab();
  auto* dialog = static_cast<NodePickerDialog*>(laidOut.get());
  for (const int row : {0, 1}) {
    SCOPED_TRACE(row == 0 ? "a section's header" : "a node row");
    const QRect band = dialog->list()->visualRect(dialog->model()->index(row));
    const QPoint top = dialog->list()->viewport()->mapTo(dialog, band.topLeft());
    ASSERT_GT(band.height(), 8);
    EXPECT_EQ(test::mirroringFaults(leftToRight, rightToLeft, top.y() + 3, top.y() + band.height() - 4),
              QStringList());
  }
}

TEST(NodePickerDialog, EnterPicksTheOnlyMatchAndTheListShowsItsEmptyTexts) {
  QWidget window;
  showWindow(window);
  SharedResult<NodePickerResult> picked =
      NodePickerDialog::open(&window, pickerNodes(), pickerSubscriptions(), std::int64_t(2), false);
  auto* dialog = window.findChild<NodePickerDialog*>();
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(dialog->accessibleName(), QStringLiteral("Select node"));
  EXPECT_TRUE(dialog->search()->hasFocus());
  EXPECT_EQ(dialog->clearFrontProxyRow(), nullptr);
  NodePickerModel* model = dialog->model();
  EXPECT_EQ(model->index(2).data(NodePickerModel::ViewIdRole).toString(),
            QStringLiteral("node-picker-node-2"));
  EXPECT_TRUE(model->index(2).data(NodePickerModel::SelectedRole).toBool());
  EXPECT_FALSE(model->index(1).data(NodePickerModel::SelectedRole).toBool());
  dialog->search()->setText(QStringLiteral("jp"));  // two nodes in two sections
  QTest::keyClick(dialog->search(), Qt::Key_Return);
  EXPECT_FALSE(picked.isDone());
  dialog->search()->setText(QStringLiteral("zzz"));
  EXPECT_FALSE(dialog->showsList());
  EXPECT_EQ(dialog->emptyText()->text(), QStringLiteral("No matches"));
  dialog->search()->setText(QStringLiteral("osaka"));
  EXPECT_TRUE(dialog->showsList());
  QTest::keyClick(dialog->search(), Qt::Key_Return);
  settleUi();
  ASSERT_TRUE(picked.isDone());
  ASSERT_TRUE(std::holds_alternative<Node>(picked.get()));
  EXPECT_EQ(std::get<Node>(picked.get()).id, 5);
}

TEST(NodePickerDialog, FrontProxyModeOffersTheClearChoiceAndItsOwnEmptyText) {
  QWidget window;
  showWindow(window);
  SharedResult<NodePickerResult> cleared = NodePickerDialog::open(&window, {}, {}, std::nullopt, true);
  auto* dialog = window.findChild<NodePickerDialog*>();
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(dialog->accessibleName(), QStringLiteral("Set front proxy"));
  EXPECT_FALSE(dialog->showsList());
  EXPECT_EQ(dialog->emptyText()->text(), QStringLiteral("No other node is available as a front proxy."));
  ASSERT_NE(dialog->clearFrontProxyRow(), nullptr);
  EXPECT_TRUE(dialog->clearFrontProxyRow()->isChecked());
  dialog->clearFrontProxyRow()->click();
  settleUi();
  ASSERT_TRUE(cleared.isDone());
  EXPECT_TRUE(std::holds_alternative<NodePickerAction>(cleared.get()));

  SharedResult<NodePickerResult> cancelled =
      NodePickerDialog::open(&window, pickerNodes(), {}, std::int64_t(1), true);
  dialog = window.findChild<NodePickerDialog*>();
  ASSERT_NE(dialog, nullptr);
  EXPECT_FALSE(dialog->clearFrontProxyRow()->isChecked());
  dialog->search()->setText(QStringLiteral("nothing like it"));
  EXPECT_EQ(dialog->emptyText()->text(), QStringLiteral("No matches"));
  dialog->cancelButton()->click();
  settleUi();
  ASSERT_TRUE(cancelled.isDone());
  EXPECT_TRUE(std::holds_alternative<std::monostate>(cancelled.get()));
}

// The page in a shown window, with a clock for its notices.
struct PageRig {
  DashboardRig rig;
  QWidget window;
  DashboardScreen* page = nullptr;

  PageRig() {
    rig.lists.subscriptionList = pickerSubscriptions();
    page = new DashboardScreen(rig.sources(), &window);
    page->resize(1280, 800);
    showWindow(window, {1280, 800});
  }
  QString notice() { return NoticeHost::of(page)->currentText(); }
  template <typename T>
  T* dialog() {
    settleUi();
    return window.findChild<T*>();
  }
};

TEST(DashboardPickers, PreconditionsShowTheirNoticesAndOpenNoDialog) {
  const struct {
    const char* name;
    std::function<void(DashboardRig&)> setup;
    void (DashboardScreen::*flow)();
    const char* notice;
  } cases[] = {
      {"no nodes", [](DashboardRig&) {}, &DashboardScreen::showNodePicker, "Add a node first"},
      {"no node tested",
       [](DashboardRig& r) { r.lists.setNodes({pickerNode(1, "A", "US", NodeProtocol::trojan, -1)}); },
       &DashboardScreen::showNodePicker, "The current exit has no available nodes"},
      {"groups not loaded", [](DashboardRig& r) { r.lists.groupList.reset(); },
       &DashboardScreen::showGroupPicker, "Create a node group first"},
      {"no groups", [](DashboardRig&) {}, &DashboardScreen::showGroupPicker, "Create a node group first"},
      {"no outlet", [](DashboardRig&) {}, &DashboardScreen::showFrontProxyPicker, "Select an outlet first"},
      {"policies not loaded", [](DashboardRig&) {}, &DashboardScreen::showPolicyPicker,
       "No available policies"},
      {"only an unsaved policy and an empty one",
       [](DashboardRig& r) {
         r.policies =
             std::vector<Policy>{pickerPolicy(std::nullopt, "Draft", 3), pickerPolicy(1001, "Empty", 0)};
       },
       &DashboardScreen::showPolicyPicker, "No available policies"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PageRig page;
    c.setup(page.rig);
    (page.page->*c.flow)();
    EXPECT_EQ(page.notice(), QString::fromUtf8(c.notice));
    EXPECT_TRUE(ModalDialogHost::openIn(page.page).isEmpty());
    EXPECT_TRUE(page.rig.calls.isEmpty());
  }
}

TEST(DashboardPickers, AChoiceRunsItsOperationAndAFailureBecomesANotice) {
  PageRig page;
  page.rig.lists.setNodes(pickerNodes());
  page.page->showNodePicker();
  auto* nodes = page.dialog<NodePickerDialog>();
  ASSERT_NE(nodes, nullptr);
  nodes->search()->setText(QStringLiteral("berlin"));
  nodes->chooseRow(1);
  settleUi();
  EXPECT_EQ(page.rig.calls, (QStringList{"node Berlin"}));

  page.rig.outcome = SharedResult<>::failed(std::make_exception_ptr(std::runtime_error("Node is not saved")));
  page.rig.policies = std::vector<Policy>{pickerPolicy(1, "Global", 4, "Everything through the proxy"),
                                          pickerPolicy(1001, "Mine", 12)};
  page.rig.activePolicy = page.rig.policies->at(1);
  page.page->showPolicyPicker();
  auto* policies = page.dialog<PolicyPickerDialog>();
  ASSERT_NE(policies, nullptr);
  ASSERT_EQ(policies->rows().size(), 2u);
  EXPECT_EQ(policies->rows()[0]->subtitle(), QStringLiteral("Everything through the proxy"));
  EXPECT_EQ(policies->rows()[1]->subtitle(), QStringLiteral("12 rules"));
  EXPECT_EQ(policies->rows()[1]->mark(), PickerChoiceRow::Mark::selected);
  EXPECT_EQ(policies->rows()[0]->mark(), PickerChoiceRow::Mark::unselected);
  policies->rows()[0]->click();
  settleUi();
  EXPECT_EQ(page.rig.calls.last(), QStringLiteral("policy Global"));
  EXPECT_EQ(page.notice(), QStringLiteral("Node is not saved"));

  page.page->showSubscriptionPicker();
  auto* subscriptions = page.dialog<SubscriptionPickerDialog>();
  ASSERT_NE(subscriptions, nullptr);
  EXPECT_EQ(subscriptions->rows()[0]->objectName(), QStringLiteral("subscription-choice-10"));
  EXPECT_EQ(subscriptions->rows()[1]->subtitle(), QStringLiteral("2 nodes"));
  subscriptions->cancelButton()->click();
  settleUi();
  EXPECT_EQ(page.rig.calls.last(), QStringLiteral("policy Global")) << "a cancel changes nothing";
}

// To a screen reader a subscription choice is a check box, checked on the
// subscription in use, and its toggle chooses it as a click does.
TEST(DashboardPickers, ASubscriptionChoiceIsToggledByAScreenReader) {
  PageRig page;
  page.page->showSubscriptionPicker();
  auto* subscriptions = page.dialog<SubscriptionPickerDialog>();
  ASSERT_NE(subscriptions, nullptr);
  ASSERT_GE(subscriptions->rows().size(), 2u);
  for (PickerChoiceRow* row : subscriptions->rows()) {
    QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(row);
    ASSERT_NE(accessible, nullptr);
    EXPECT_EQ(accessible->role(), QAccessible::CheckBox);
    EXPECT_TRUE(accessible->state().checkable);
    EXPECT_EQ(accessible->state().checked, row->isChecked()) << row->title().toStdString();
    EXPECT_EQ(accessible->text(QAccessible::Name), row->title());
  }
  PickerChoiceRow* second = subscriptions->rows()[1];
  // The choice closes the dialog, and its rows go with it.
  const QString chosen = second->title();
  QAccessibleActionInterface* actions = QAccessible::queryAccessibleInterface(second)->actionInterface();
  ASSERT_NE(actions, nullptr);
  EXPECT_EQ(actions->actionNames(), QStringList{QAccessibleActionInterface::toggleAction()});
  actions->doAction(QAccessibleActionInterface::toggleAction());
  settleUi();
  EXPECT_EQ(page.rig.calls.last(), QStringLiteral("subscription ") + chosen);
}

TEST(DashboardPickers, FrontProxyLeavesOutTheOutletAndItsClearChoiceAlwaysCalls) {
  PageRig page;
  page.rig.lists.setNodes(pickerNodes());
  NodeGroup group;
  group.id = 7;
  group.name = QStringLiteral("Pair");
  group.nodeIds = {2, 3, 99};
  page.rig.currentGroup = group;
  page.rig.currentNode = pickerNodes()[0];
  page.page->showFrontProxyPicker();
  auto* dialog = page.dialog<NodePickerDialog>();
  ASSERT_NE(dialog, nullptr);
  QStringList offered;
  for (const auto& row : dialog->model()->rows())
    if (!row.isHeader()) offered << dialog->model()->pickerIndex().node(row).name;
  EXPECT_EQ(offered, (QStringList{"Seattle", "Osaka"}));
  dialog->clearFrontProxyRow()->click();  // no front proxy set: still a call
  settleUi();
  EXPECT_EQ(page.rig.calls, (QStringList{"front none"}));

  // Only the current node available: the dialog opens with its message.
  page.rig.lists.setNodes({pickerNodes()[0]});
  page.rig.currentGroup.reset();
  page.page->showFrontProxyPicker();
  dialog = page.dialog<NodePickerDialog>();
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(dialog->emptyText()->text(), QStringLiteral("No other node is available as a front proxy."));
  dialog->cancelButton()->click();
  settleUi();
  EXPECT_EQ(page.rig.calls.size(), 1);
}

TEST(DashboardPickers, GroupDialogCountsFollowTheNodeList) {
  PageRig page;
  NodeGroup group = {};
  group.id = 5;
  group.name = QStringLiteral("Fast");
  group.nodeIds = {1, 2, 3};
  NodeGroup other = group;
  other.id = 6;
  other.name = QStringLiteral("Other");
  page.rig.lists.groupList = std::vector<NodeGroup>{group, other};
  page.rig.lists.groupId.set(6);
  page.rig.lists.setNodes({pickerNodes()[0]});
  page.page->showGroupPicker();
  auto* dialog = page.dialog<GroupPickerDialog>();
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(dialog->rows()[0]->subtitle(), QString::fromUtf8("⚡ Lowest latency · 1 node"));
  EXPECT_EQ(dialog->rows()[1]->mark(), PickerChoiceRow::Mark::selected);
  page.rig.lists.setNodes(pickerNodes());
  EXPECT_EQ(dialog->rows()[0]->subtitle(), QString::fromUtf8("⚡ Lowest latency · 3 nodes"));
  dialog->rows()[1]->click();
  settleUi();
  EXPECT_EQ(page.rig.calls, (QStringList{"group Other"}));
}

TEST(DashboardPickers, NothingHappensOnceThePageIsGone) {
  PageRig page;
  page.rig.lists.setNodes(pickerNodes());
  page.page->showNodePicker();
  auto* dialog = page.dialog<NodePickerDialog>();
  ASSERT_NE(dialog, nullptr);
  page.page->hide();  // the user went to another page
  dialog->chooseRow(1);
  settleUi();
  EXPECT_TRUE(page.rig.calls.isEmpty());

  // A connect that fails after the page was left shows no notice.
  SharedResult<> held;
  page.page->show();
  page.page->runAction(held);
  page.page->hide();
  held.fail(std::make_exception_ptr(std::runtime_error("core failed")));
  EXPECT_EQ(page.notice(), QString());
  SharedResult<> again;
  page.page->runAction(again);
  delete page.page;
  again.fail(std::make_exception_ptr(std::runtime_error("core failed")));
  EXPECT_EQ(NoticeHost::of(&page.window)->currentText(), QString());
}

}  // namespace
}  // namespace zelk::test
