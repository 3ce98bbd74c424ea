#include <array>
#include <climits>
#include <functional>

#include <QAccessible>
#include <QApplication>
#include <QClipboard>
#include <QHelpEvent>
#include <QListView>
#include <QMenu>
#include <QTest>
#include <QToolTip>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include "core/base/fake_clock.h"
#include "core/i18n/desktop_locale_scope.h"
#include "features/nodes/views/nodes_table.h"
#include "tests/features/nodes/support/nodes_view_fixtures.h"
#include "tests/support/language_direction.h"
#include "tests/support/mirrored_painting.h"
#include "ui/services/app_assets.h"
#include "ui/widgets/modal_dialog_host.h"
#include "ui/widgets/notice_host.h"
#include "ui/widgets/plain_tooltip.h"

namespace zelk {
namespace {

using test::makeNode;
using test::TableHarness;
using Ids = std::vector<std::int64_t>;

Ids idsOf(const std::vector<Node>& nodes) {
  Ids out;
  for (const Node& node : nodes) out.push_back(node.id);
  return out;
}

Ids idsOf(const QList<std::int64_t>& ids) { return Ids(ids.begin(), ids.end()); }

TEST(NodesTable, SortCyclesAndSwitchesColumns) {
  // A subscription card: starts by connection latency, ascending.
  TableHarness h({makeNode(1, "a", 300), makeNode(2, "b", 100), makeNode(3, "c", 200)},
                 {.embedded = true, .expand = false, .sortByConnectionLatency = true}, false);
  EXPECT_EQ(idsOf(h.table->displayedNodes()), (Ids{2, 3, 1}));
  h.clickHeader("node-sort-connection");
  EXPECT_EQ(idsOf(h.table->displayedNodes()), (Ids{1, 3, 2}));
  h.clickHeader("node-sort-connection");
  EXPECT_EQ(idsOf(h.table->displayedNodes()), (Ids{1, 2, 3}));  // the subscription's own order

  // Region while PING sorts: PING goes off, region ascending; twice more, no sort.
  h.clickHeader("node-sort-ping");
  EXPECT_EQ(h.table->pingSort(), NodeLatencySort::ascending);
  h.clickHeader("node-sort-region");
  EXPECT_EQ(h.table->pingSort(), NodeLatencySort::none);
  EXPECT_EQ(h.table->fieldSort(), NodeFieldSort::region);
  EXPECT_EQ(h.table->fieldSortDirection(), NodeLatencySort::ascending);
  h.clickHeader("node-sort-region");
  EXPECT_EQ(h.table->fieldSortDirection(), NodeLatencySort::descending);
  h.clickHeader("node-sort-region");
  EXPECT_EQ(h.table->fieldSort(), std::nullopt);
  EXPECT_EQ(h.table->fieldSortDirection(), NodeLatencySort::none);
  // Another column always starts at ascending.
  h.clickHeader("node-sort-risk");
  h.clickHeader("node-sort-protocol");
  EXPECT_EQ(h.table->fieldSortDirection(), NodeLatencySort::ascending);
}

TEST(NodesTable, TheOrderIsComputedOncePerListObjectAndSort) {
  TableHarness h({makeNode(1, "a", 30), makeNode(2, "b", 20)});
  const int before = h.table->sortComputations();
  h.table->setCurrentNodeId(1);
  h.table->setTestingNodeIds({2});
  h.hover(1);
  h.click(1);
  EXPECT_EQ(h.table->sortComputations(), before);  // hover, selection, tests: no sort
  // Equal contents in a new object: a new computation.
  h.table->setNodes(std::make_shared<const std::vector<Node>>(h.table->displayedNodes()));
  EXPECT_EQ(h.table->sortComputations(), before + 1);
}

struct ChangedKeyCase {
  const char* name;
  NodeFieldSort field;
  std::function<void(Node&)> change;  // applied to node 2 in the new list
};

TEST(NodesTable, AFieldSortUsesTheKeysOfTheListItWasHanded) {
  // The keys of a column are kept for the list and direction changes; a new
  // list with one node's value changed must be sorted by its new value.
  const ChangedKeyCase cases[] = {
      {"region", NodeFieldSort::region, [](Node& n) { n.country = QStringLiteral("AT"); }},
      {"region-lost", NodeFieldSort::region, [](Node& n) { n.country = QStringLiteral("XX"); }},
      {"protocol", NodeFieldSort::protocol, [](Node& n) { n.protocol = NodeProtocol::anyTls; }},
      {"ip-type", NodeFieldSort::ipType, [](Node& n) { n.ipType = NodeIpType::home; }},
      {"risk", NodeFieldSort::risk, [](Node& n) { n.riskScore = 1; }},
  };
  for (const ChangedKeyCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Node> nodes;
    const char* countries[] = {"DE", "US", "JP"};
    const NodeProtocol protocols[] = {NodeProtocol::socks5, NodeProtocol::vmess, NodeProtocol::trojan};
    const NodeIpType types[] = {NodeIpType::idc, NodeIpType::iplc, NodeIpType::idc};
    for (int i = 0; i < 3; ++i) {
      Node node = makeNode(i + 1, "n");
      node.country = QString::fromLatin1(countries[i]);
      node.protocol = protocols[i];
      node.ipType = types[i];
      node.riskScore = 50 + i;
      nodes.push_back(node);
    }
    TableHarness h(nodes);
    h.table->cycleFieldSort(c.field);
    ASSERT_EQ(idsOf(h.table->displayedNodes()),
              idsOf(sortNodesByField(nodes, c.field, NodeLatencySort::ascending, false)));
    c.change(nodes[1]);
    h.table->setNodes(std::make_shared<const std::vector<Node>>(nodes));
    EXPECT_EQ(idsOf(h.table->displayedNodes()),
              idsOf(sortNodesByField(nodes, c.field, NodeLatencySort::ascending, false)));
    h.table->cycleFieldSort(c.field);
    EXPECT_EQ(idsOf(h.table->displayedNodes()),
              idsOf(sortNodesByField(nodes, c.field, NodeLatencySort::descending, false)));
  }
}

TEST(NodesTable, MouseSelection) {
  TableHarness h({makeNode(1, "a"), makeNode(2, "b"), makeNode(3, "c"), makeNode(4, "d")});
  // Shift with no anchor: the clicked row alone, which becomes the anchor.
  h.click(2, Qt::ShiftModifier);
  EXPECT_EQ(idsOf(h.table->selectedIds()), (Ids{2}));
  EXPECT_EQ(h.table->anchorId(), 2);
  h.click(4, Qt::ShiftModifier);
  EXPECT_EQ(idsOf(h.table->selectedNodes()), (Ids{2, 3, 4}));
  EXPECT_EQ(h.table->anchorId(), 2);
  // Ctrl on a selected row removes it and moves the anchor there.
  h.click(3, Qt::ControlModifier);
  EXPECT_EQ(idsOf(h.table->selectedNodes()), (Ids{2, 4}));
  EXPECT_EQ(h.table->anchorId(), 3);
  // Shift with Ctrl adds the range to what is there.
  h.click(1, Qt::ShiftModifier | Qt::ControlModifier);
  EXPECT_EQ(idsOf(h.table->selectedNodes()), (Ids{1, 2, 3, 4}));
  // The selection is mirrored for assistive technology.
  EXPECT_EQ(h.table->rowView()->selectionModel()->selectedIndexes().size(), 4);
  h.click(4);
  EXPECT_EQ(idsOf(h.table->selectedIds()), (Ids{4}));
  EXPECT_TRUE(h.table->rowView()->hasFocus());
}

TEST(NodesTable, ContextMenuTargetsAndEnabledEntries) {
  TableHarness h({makeNode(1, "a"), makeNode(2, "b"), makeNode(3, "c"), makeNode(4, "d")});
  for (std::int64_t id : {1, 2, 3}) h.click(id, Qt::ControlModifier);
  // Right-click an unselected row: it alone, and the menu acts on it.
  h.rightClick(4);
  EXPECT_EQ(idsOf(h.table->selectedIds()), (Ids{4}));
  EXPECT_TRUE(h.menuEntry("node-menu-enable")->isEnabled());
  h.menuEntry("node-menu-ping")->trigger();
  ASSERT_EQ(h.pinged.size(), 1u);
  EXPECT_EQ(idsOf(h.pinged[0]), (Ids{4}));

  for (std::int64_t id : {1, 2}) h.click(id, Qt::ControlModifier);
  h.rightClick(2);
  EXPECT_EQ(idsOf(h.table->selectedNodes()), (Ids{1, 2, 4}));
  EXPECT_FALSE(h.menuEntry("node-menu-enable")->isEnabled());
  EXPECT_FALSE(h.menuEntry("node-menu-edit")->isEnabled());
  EXPECT_FALSE(h.menuEntry("node-menu-share")->isEnabled());
  EXPECT_TRUE(h.menuEntry("node-menu-copy")->isEnabled());
  // The targets are fixed when the menu opens.
  h.click(1);
  h.menuEntry("node-menu-delete")->trigger();
  ASSERT_EQ(h.deletedMany.size(), 1u);
  EXPECT_EQ(idsOf(h.deletedMany[0]), (Ids{1, 2, 4}));
}

TEST(NodesTable, BlankLinksDisableCopyAndShareAndCopyNothing) {
  QApplication::clipboard()->setText(QStringLiteral("before"));
  Node blank = makeNode(2, "blank");
  blank.link = QStringLiteral("   ");
  TableHarness h({makeNode(1, "a"), blank});
  h.click(1);
  h.click(2, Qt::ControlModifier);
  h.rightClick(2);
  EXPECT_FALSE(h.menuEntry("node-menu-copy")->isEnabled());
  EXPECT_FALSE(h.menuEntry("node-menu-share")->isEnabled());
  h.table->openMenu()->close();
  QTest::keyClick(h.table->rowView(), Qt::Key_C, Qt::ControlModifier);
  EXPECT_EQ(QApplication::clipboard()->text(), QStringLiteral("before"));
  EXPECT_TRUE(h.notices->currentText().isEmpty());
  // With good links Ctrl+C copies in display order and says so.
  h.click(1);
  QTest::keyClick(h.table->rowView(), Qt::Key_C, Qt::ControlModifier);
  EXPECT_EQ(QApplication::clipboard()->text(), QStringLiteral("socks5://127.0.0.1:1081#a"));
  EXPECT_EQ(h.notices->currentText(), QStringLiteral("Copied 1 node link"));
}

struct DeleteCase {
  const char* name;
  bool select;
  bool dialogOpen;
  Qt::KeyboardModifiers modifiers;
  bool deletes;
};

class NodesTableDelete : public testing::TestWithParam<DeleteCase> {};

TEST_P(NodesTableDelete, DeleteKeyOnlyWhenItIsTheTablesTurn) {
  const DeleteCase& c = GetParam();
  TableHarness h({makeNode(1, "a"), makeNode(2, "b")});
  h.click(2);
  if (!c.select) QTest::keyClick(h.table->rowView(), Qt::Key_Escape);
  if (c.dialogOpen) {
    auto* dialog = new QWidget;
    dialog->setFixedSize(100, 100);
    ModalDialogHost::open(h.table.get(), dialog);
    h.table->rowView()->setFocus();
  }
  QTest::keyClick(h.table->rowView(), Qt::Key_Delete, c.modifiers);
  EXPECT_EQ(h.deletedMany.size(), c.deletes ? 1u : 0u);
  if (c.deletes) {
    EXPECT_EQ(idsOf(h.deletedMany[0]), (Ids{2}));
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, NodesTableDelete,
                         testing::Values(DeleteCase{"Plain", true, false, Qt::NoModifier, true},
                                         DeleteCase{"NothingSelected", false, false, Qt::NoModifier, false},
                                         DeleteCase{"DialogAbove", true, true, Qt::NoModifier, false},
                                         DeleteCase{"ShiftHeld", true, false, Qt::ShiftModifier, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(NodesTable, KeysEscapeAndSelectAll) {
  TableHarness h({makeNode(1, "a"), makeNode(2, "b"), makeNode(3, "c")});
  h.click(2);
  QTest::keyClick(h.table->rowView(), Qt::Key_A, Qt::ControlModifier);
  EXPECT_EQ(h.table->selectedIds().size(), 3);
  EXPECT_EQ(h.table->anchorId(), 2);
  QTest::keyClick(h.table->rowView(), Qt::Key_Escape);
  EXPECT_TRUE(h.table->selectedIds().isEmpty());
  EXPECT_EQ(h.table->anchorId(), 2);
}

TEST(NodesTable, ANewListPrunesTheSelection) {
  TableHarness h({makeNode(1, "a"), makeNode(2, "b"), makeNode(3, "c")});
  h.click(1);
  h.click(3, Qt::ShiftModifier);
  h.table->setNodes(
      std::make_shared<const std::vector<Node>>(std::vector<Node>{makeNode(1, "a"), makeNode(2, "b")}));
  EXPECT_EQ(idsOf(h.table->selectedIds()), (Ids{1, 2}));
  EXPECT_EQ(h.table->anchorId(), 1);
  h.table->setNodes(std::make_shared<const std::vector<Node>>(std::vector<Node>{makeNode(2, "b")}));
  EXPECT_EQ(h.table->anchorId(), std::nullopt);
  h.table->setNodes(
      std::make_shared<const std::vector<Node>>(std::vector<Node>{makeNode(1, "a"), makeNode(2, "b")}));
  EXPECT_EQ(idsOf(h.table->selectedIds()), (Ids{2}));  // 1 came back unselected
}

TEST(NodesTable, DraggingInASortedViewStoresThatOrder) {
  // PING order: 3 (10), 1 (20), 2 (30), 4 (untested).
  std::vector<Node> nodes = {makeNode(1, "a"), makeNode(2, "b"), makeNode(3, "c"), makeNode(4, "d")};
  nodes[0].pingLatencyMs = 20;
  nodes[1].pingLatencyMs = 30;
  nodes[2].pingLatencyMs = 10;
  TableHarness h(nodes);
  h.clickHeader("node-sort-ping");
  EXPECT_EQ(idsOf(h.table->displayedNodes()), (Ids{3, 1, 2, 4}));
  // The third row (2) to the top.
  h.drag(2, 3);
  ASSERT_EQ(h.reordered.size(), 1u);
  EXPECT_EQ(h.reordered[0], (Ids{2, 3, 1, 4}));
  EXPECT_EQ(h.table->pingSort(), NodeLatencySort::none);
  // Only the handle drags: a press on the cells selects instead.
  h.table->setNodes(std::make_shared<const std::vector<Node>>(h.table->displayedNodes()));
  QTest::mousePress(h.table->rowViewport(), Qt::LeftButton, {},
                    h.table->keyRect("node-selection-4").center());
  QTest::mouseRelease(h.table->rowViewport(), Qt::LeftButton, {},
                      h.table->keyRect("node-selection-2").center());
  EXPECT_EQ(h.reordered.size(), 1u);
}

TEST(NodesTable, ATestFromThePageBlocksEveryTestButtonAndTheTestedRow) {
  TableHarness h({makeNode(1, "a"), makeNode(2, "b")});
  h.table->setTestingNodeIds({1});
  h.clickKey("node-test-2");
  h.clickKey("node-test-1");
  h.clickKey("node-use-1");
  h.clickKey("node-edit-1");
  EXPECT_TRUE(h.tested.empty());
  EXPECT_TRUE(h.used.empty());
  EXPECT_TRUE(h.edited.empty());
  // A double click on a testing row does nothing; on another row it edits.
  QTest::mouseDClick(h.table->rowViewport(), Qt::LeftButton, {},
                     h.table->keyRect("node-selection-1").center());
  EXPECT_TRUE(h.edited.empty());
  QTest::mouseDClick(h.table->rowViewport(), Qt::LeftButton, {},
                     h.table->keyRect("node-selection-2").center());
  EXPECT_EQ(h.edited.size(), 1u);
  h.table->setTestingNodeIds({});
  h.clickKey("node-test-2");
  EXPECT_EQ(h.tested.size(), 1u);
  // A test of many nodes blocks them too.
  h.table->setTestRunning(true);
  h.clickKey("node-test-2");
  EXPECT_EQ(h.tested.size(), 1u);
}

TEST(NodesTable, ButtonsAndDoubleClickInASubscriptionCard) {
  Node failed = makeNode(2, "failed", 0);
  TableHarness h({makeNode(1, "a", 40), failed}, {.embedded = true, .expand = false}, false);
  EXPECT_TRUE(h.table->keyRect("node-edit-1").isEmpty());
  h.clickKey("node-delete-1");
  EXPECT_EQ(h.deleted.size(), 1u);
  QTest::mouseDClick(h.table->rowViewport(), Qt::LeftButton, {},
                     h.table->keyRect("node-selection-1").center());
  EXPECT_EQ(h.used.size(), 1u);
  // An unreachable node cannot be used, by button or double click.
  h.clickKey("node-use-2");
  QTest::mouseDClick(h.table->rowViewport(), Qt::LeftButton, {},
                     h.table->keyRect("node-selection-2").center());
  EXPECT_EQ(h.used.size(), 1u);
  // The current node's use button is always off.
  h.table->setCurrentNodeId(1);
  h.clickKey("node-use-1");
  EXPECT_EQ(h.used.size(), 1u);
}

// A screen reader reaches what the rows paint: each row holds its three
// buttons as push buttons named by their tooltips, disabled as drawn and
// pressed through their action; the row itself toggles its selection and
// opens its context menu.
struct RowButtonsCase {
  const char* what;
  bool own;  // "My nodes" (edit) or a subscription card (delete)
  int latency;
  bool current;
  bool testing;
  QStringList names;
  std::array<bool, 3> enabled;
};

class NodesTableAccessibleButtons : public ::testing::TestWithParam<RowButtonsCase> {};

TEST_P(NodesTableAccessibleButtons, NamedEnabledAndPressedAsDrawn) {
  const RowButtonsCase& c = GetParam();
  TableHarness h({makeNode(1, "a", c.latency), makeNode(2, "b")}, {}, c.own);
  if (c.current) h.table->setCurrentNodeId(1);
  if (c.testing) h.table->setTestingNodeIds({1});
  QAccessibleInterface* list = QAccessible::queryAccessibleInterface(h.table->rowView());
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->role(), QAccessible::List);
  ASSERT_EQ(list->childCount(), 2);
  QAccessibleInterface* row = list->child(h.table->displayedNodes()[0].id == 1 ? 0 : 1);
  ASSERT_EQ(row->text(QAccessible::Name), QStringLiteral("a"));
  EXPECT_EQ(row->role(), QAccessible::ListItem);
  ASSERT_EQ(row->childCount(), 3);
  const char* const keys[] = {"node-use-1", "node-test-1", c.own ? "node-edit-1" : "node-delete-1"};
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    QAccessibleInterface* button = row->child(i);
    EXPECT_EQ(button->role(), QAccessible::Button);
    EXPECT_EQ(button->text(QAccessible::Name), c.names[i]);
    EXPECT_EQ(button->state().disabled, !c.enabled[std::size_t(i)]);
    EXPECT_EQ(button->parent(), row);
    EXPECT_EQ(row->indexOfChild(button), i);
    const QRect key = h.table->keyRect(QString::fromLatin1(keys[i]));
    EXPECT_EQ(button->rect(), QRect(h.table->rowViewport()->mapToGlobal(key.topLeft()), key.size()));
    EXPECT_EQ(row->childAt(button->rect().center().x(), button->rect().center().y()), button);
    button->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
  }
  EXPECT_EQ(h.used.size(), c.enabled[0] ? 1u : 0u);
  EXPECT_EQ(h.tested.size(), c.enabled[1] ? 1u : 0u);
  EXPECT_EQ((c.own ? h.edited : h.deleted).size(), c.enabled[2] ? 1u : 0u);
  if (c.enabled[0]) {
    EXPECT_EQ(h.used[0].id, 1);
  }

  // The row: its selection, then its context menu, which acts on it.
  EXPECT_FALSE(row->state().selected);
  row->actionInterface()->doAction(QAccessibleActionInterface::toggleAction());
  EXPECT_EQ(idsOf(h.table->selectedIds()), (Ids{1}));
  EXPECT_TRUE(row->state().selected);
  row->actionInterface()->doAction(QAccessibleActionInterface::showMenuAction());
  ASSERT_NE(h.table->openMenu(), nullptr);
  // While open, the menu is the row's last child, reached by walking down
  // from the window, and its entries are menu items pressed by name.
  ASSERT_EQ(row->childCount(), 4);
  QAccessibleInterface* menu = row->child(3);
  ASSERT_NE(menu, nullptr);
  EXPECT_EQ(menu->object(), h.table->openMenu());
  EXPECT_EQ(row->indexOfChild(menu), 3);
  QAccessibleInterface* ping = nullptr;
  for (int i = 0; i < menu->childCount(); ++i) {
    QAccessibleInterface* entry = menu->child(i);
    if (entry->role() == QAccessible::Separator) continue;
    EXPECT_EQ(entry->role(), QAccessible::MenuItem);
    EXPECT_FALSE(entry->text(QAccessible::Name).isEmpty());
    if (entry->text(QAccessible::Name) == QStringLiteral("Ping test")) ping = entry;
  }
  ASSERT_NE(ping, nullptr);
  ping->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
  ASSERT_EQ(h.pinged.size(), 1u);
  EXPECT_EQ(idsOf(h.pinged[0]), (Ids{1}));
  // An entry triggered without a click (a screen reader's press) closes the menu too.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_TRUE(h.table->openMenu() == nullptr || !h.table->openMenu()->isVisible());
  EXPECT_EQ(row->childCount(), 3);
}

// A latency column's sort cell is a button to a screen reader; pressed, it
// sorts, and its description then says which way.
TEST(NodesTableAccessibleRows, ASortCellIsPressedAndSaysHowItSorts) {
  TableHarness h({makeNode(1, "a", 40), makeNode(2, "b", 10)}, {}, true);
  QWidget* cell = nullptr;
  for (QWidget* w : h.table->findChildren<QWidget*>()) {
    if (w->accessibleName() == QStringLiteral("Sort by connection latency")) cell = w;
  }
  ASSERT_NE(cell, nullptr);
  QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(cell);
  EXPECT_EQ(accessible->role(), QAccessible::Button);
  EXPECT_TRUE(accessible->text(QAccessible::Description).isEmpty());
  accessible->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
  QCoreApplication::processEvents();
  EXPECT_TRUE(accessible->text(QAccessible::Description).startsWith(QStringLiteral("sorted")))
      << accessible->text(QAccessible::Description).toStdString();
  EXPECT_EQ(h.table->displayedNodes().front().id, 2) << "the faster node first";
}

// Every figure a row paints in colour is in its description, in words: both
// latencies and the status pill, without the pill's dot.
TEST(NodesTableAccessibleRows, TheDescriptionSaysEveryFigureTheRowPaints) {
  struct Case {
    const char* name;
    int connection;
    int ping;
    NodeStatus status;
    const char* description;
  };
  const Case cases[] = {
      {"untested", -1, -1, NodeStatus::unknown, "Connection not tested, Ping not tested, Not tested"},
      {"measured", 40, 12, NodeStatus::unknown, "Connection 40ms, Ping 12ms, Available"},
      {"timed out", 0, 0, NodeStatus::unknown, "Connection Timeout, Ping Timeout, Unavailable"},
      {"pinged only", -1, 230, NodeStatus::unknown, "Connection not tested, Ping 230ms, Not tested"},
      {"expired", 40, -1, NodeStatus::expired, "Connection 40ms, Ping not tested, Expired"},
  };
  for (const Case& c : cases) {
    Node node = makeNode(1, "a", c.connection);
    node.pingLatencyMs = c.ping;
    node.status = c.status;
    TableHarness h({node}, {}, true);
    QAccessibleInterface* list = QAccessible::queryAccessibleInterface(h.table->rowView());
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(list->childCount(), 1);
    EXPECT_EQ(list->child(0)->text(QAccessible::Description), QString::fromUtf8(c.description)) << c.name;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NodesTableAccessibleButtons,
    ::testing::Values(
        RowButtonsCase{
            "own", true, 40, false, false, {"Use this node", "Test node", "Edit"}, {true, true, true}},
        RowButtonsCase{"unreachable",
                       true,
                       0,
                       false,
                       false,
                       {"Use this node", "Test node", "Edit"},
                       {false, true, true}},
        RowButtonsCase{
            "current", true, 40, true, false, {"Current node", "Test node", "Edit"}, {false, true, true}},
        RowButtonsCase{
            "testing", true, 40, false, true, {"Use this node", "Test node", "Edit"}, {false, false, false}},
        RowButtonsCase{
            "card", false, 40, false, false, {"Use this node", "Test node", "Delete"}, {true, true, true}}),
    [](const ::testing::TestParamInfo<RowButtonsCase>& info) { return std::string(info.param.what); });

TEST(NodesTable, EmbeddedHeights) {
  const std::pair<int, int> cases[] = {{1, 72}, {5, 270}, {20, 480}};
  for (const auto& [count, height] : cases) {
    std::vector<Node> nodes;
    for (int i = 1; i <= count; ++i) nodes.push_back(makeNode(i, "n"));
    TableHarness h(nodes, {.embedded = true, .expand = false}, false);
    EXPECT_EQ(h.table->rowView()->height(), height) << count;
  }
  TableHarness fixed({makeNode(1, "n")}, {.embedded = true, .height = 200.0, .expand = false}, false);
  EXPECT_EQ(fixed.table->rowView()->height(), 200);
}

TEST(NodesTable, TwoTablesKeepTheirOwnSelectionAndKeys) {
  TableHarness first({makeNode(1, "a"), makeNode(2, "b")}, {.embedded = true, .expand = false}, false);
  auto second = std::make_unique<NodesTable>(
      std::make_shared<const std::vector<Node>>(std::vector<Node>{makeNode(5, "e"), makeNode(6, "f")}),
      first.actions(), NodesTableOptions{.embedded = true, .expand = false}, &first.window);
  first.layout->addWidget(second.get());
  test::settle();
  first.click(1);
  QTest::mouseClick(second->rowViewport(), Qt::LeftButton, {}, second->keyRect("node-selection-6").center());
  EXPECT_EQ(idsOf(first.table->selectedIds()), (Ids{1}));
  EXPECT_EQ(idsOf(second->selectedIds()), (Ids{6}));
  QTest::keyClick(second->rowView(), Qt::Key_A, Qt::ControlModifier);
  EXPECT_EQ(second->selectedIds().size(), 2);
  EXPECT_EQ(first.table->selectedIds().size(), 1);
}

TEST(NodesTable, CellTexts) {
  QObject en;
  QObject zh;
  DesktopLocaleScope::set(&en, QStringLiteral("en"));
  DesktopLocaleScope::set(&zh, QStringLiteral("zh"));
  struct Case {
    int value;
    const char* text;
    QRgb color;
  };
  const Case cases[] = {{-1, "\u2014", 0x5A6478}, {-5, "\u2014", 0x5A6478},
                        {0, "Timeout", 0xEF4444}, {99, "99ms", 0x22C55E},
                        {100, "100ms", 0xF59E0B}, {199, "199ms", 0xF59E0B},
                        {200, "200ms", 0xEF4444}, {INT_MAX, "2147483647ms", 0xEF4444}};
  for (const Case& c : cases) {
    const auto [text, color] = NodesTable::latencyCell(&en, c.value);
    EXPECT_EQ(text, QString::fromUtf8(c.text));
    EXPECT_EQ(color.rgb() & 0xFFFFFF, c.color);
  }
  EXPECT_EQ(NodesTable::latencyCell(&zh, 0).first, QStringLiteral("超时"));
  Node none = makeNode(1, "x");
  none.country.clear();
  EXPECT_EQ(NodesTable::regionCell(&en, none), QStringLiteral("\u2014"));
  EXPECT_EQ(NodesTable::regionCell(&zh, none), QStringLiteral("未知"));
  Node us = makeNode(2, "y");
  us.country = QStringLiteral("US");
  EXPECT_EQ(NodesTable::regionCell(&en, us), QStringLiteral("US"));
  EXPECT_EQ(NodesTable::regionCell(&zh, us), QStringLiteral("美国"));
}

// The failure word fits its latency cell ("Timeout" whole in the 52 px PING
// column), or, in a language whose word is longer, is cut with an ellipsis and
// shown whole in the cell's tooltip: never clipped to its first letter.
TEST(NodesTable, TheFailureWordFitsItsCellOrIsWholeInTheTooltip) {
  for (const char* language : {"en", "zh", "ar", "de"}) {
    Node node = makeNode(1, "n");
    node.pingLatencyMs = 0;
    node.latencyMs = 0;
    TableHarness h({node}, {}, true, QString::fromLatin1(language), {1000, 700});
    test::setLanguageDirection(h.window, QString::fromLatin1(language));
    test::settle();
    const QString full = NodesTable::latencyCell(h.table.get(), 0).first;
    const int y = h.table->keyRect(QStringLiteral("node-selection-1")).center().y();
    for (NodesTableColumn column : {NodesTableColumn::ping, NodesTableColumn::connection}) {
      const auto [left, right] = h.table->columns().span(column);
      const int width = right - left - 4;
      QFont font;
      const QString shown = NodesTable::latencyCellShown(h.table.get(), 0, width, &font);
      const std::string where =
          std::string(language) + (column == NodesTableColumn::ping ? " PING" : " Connection");
      EXPECT_LE(QFontMetrics(font).horizontalAdvance(shown), width) << where << ": " << shown.toStdString();
      EXPECT_GE(font.pixelSize(), 9) << where;
      QToolTip::hideText();
      QHelpEvent hover(QEvent::ToolTip, QPoint((left + right) / 2, y),
                       h.table->rowViewport()->mapToGlobal(QPoint((left + right) / 2, y)));
      QCoreApplication::sendEvent(h.table->rowViewport(), &hover);
      if (shown != full) {
        EXPECT_TRUE(QToolTip::isVisible() && QToolTip::text() == plainToolTip(full))
            << where << " cut to \"" << shown.toStdString() << "\" without its whole word in the tooltip";
      }
    }
    if (std::string(language) == "en" || std::string(language) == "zh") {
      const auto [left, right] = h.table->columns().span(NodesTableColumn::ping);
      EXPECT_EQ(NodesTable::latencyCellShown(h.table.get(), 0, right - left - 4), full) << language;
    }
    QToolTip::hideText();
  }
}

// An empty table shows no rows, yet its header lays out its columns over the
// table's whole width: no header cell lies over another.
TEST(NodesTable, AnEmptyTableSpreadsItsHeader) {
  for (const char* language : {"en", "ar"}) {
    TableHarness h({}, {}, true, QString::fromLatin1(language), {1000, 700});
    test::setLanguageDirection(h.window, QString::fromLatin1(language));
    test::settle();
    const auto [left, right] = h.table->columns().span(NodesTableColumn::ping);
    EXPECT_EQ(right - left, 52) << language;
    EXPECT_GT(h.table->columns().width(), h.table->width() - 40) << language;
    auto* header = h.table->findChild<QWidget*>(QStringLiteral("node-table-header"));
    ASSERT_NE(header, nullptr);
    QList<QWidget*> cells;
    for (QWidget* child : header->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
      if (child->isVisible()) cells << child;
    }
    ASSERT_GT(cells.size(), 3);
    for (qsizetype i = 0; i < cells.size(); ++i) {
      EXPECT_TRUE(header->rect().contains(cells[i]->geometry()))
          << language << " header cell " << i << " outside";
      for (qsizetype j = i + 1; j < cells.size(); ++j) {
        EXPECT_FALSE(cells[i]->geometry().intersects(cells[j]->geometry()))
            << language << " header cells " << i << " and " << j << " overlap";
      }
    }
  }
}

TEST(NodesTable, ArabicMirrorsTheColumns) {
  TableHarness h({makeNode(1, "a")}, {}, true, QStringLiteral("ar"));
  test::setLanguageDirection(h.window, QStringLiteral("ar"));
  test::settle();
  const NodesTableColumns& columns = h.table->columns();
  EXPECT_GT(columns.span(NodesTableColumn::name).first, columns.span(NodesTableColumn::status).first);
  EXPECT_LT(columns.span(NodesTableColumn::actions).first, columns.span(NodesTableColumn::name).first);
  // Buttons still answer where they are drawn.
  h.clickKey("node-edit-1");
  EXPECT_EQ(h.edited.size(), 1u);
}

// The cells are placed for the columns' direction: the painter, which takes
// the application's direction, must not turn their text once more (a name at
// the far side of its cell, away from its flag).
TEST(NodesTable, ARowReadsFromTheRightInArabic) {
  Node node = makeNode(1, "Tokyo relay");
  node.pingLatencyMs = 30;
  // Four bars lit: the signal bars rise left to right in every language, and
  // all four lit span their cell's middle either way.
  node.latencyMs = 40;
  const auto row = [&](Qt::LayoutDirection direction) {
    const Qt::LayoutDirection before = QGuiApplication::layoutDirection();
    QGuiApplication::setLayoutDirection(direction);
    TableHarness h({node}, {}, true, QStringLiteral("en"), {1200, 300});
    h.window.setLayoutDirection(direction);
    test::settle();
    QListView* view = h.table->rowView();
    const QRect band = view->visualRect(view->model()->index(0, 0));
    const QImage image = view->viewport()->grab(band.adjusted(0, 4, 0, -5)).toImage();
    QGuiApplication::setLayoutDirection(before);
    return image;
  };
  EXPECT_EQ(test::mirroringFaults(row(Qt::LeftToRight), row(Qt::RightToLeft)), QStringList());
}

// Values outside their range (a name of thousands of characters with control
// characters, a latency at INT_MAX or below -1, a risk score outside 0..100,
// a country that is no code) are drawn, sorted and explained as "unknown" or
// cut, never as a figure they are not.
TEST(NodesTable, BadInputIsShownSortedAndExplainedAsUnknownOrCut) {
  const QString longName = QStringLiteral("\n\t\x01") + QString(10000, QChar(0x05D0));
  Node cut = makeNode(1, "");
  cut.name = longName;
  cut.server = QString(300, QLatin1Char('s'));
  cut.latencyMs = INT_MAX;
  cut.pingLatencyMs = -5;
  cut.riskScore = 101;
  cut.country = QStringLiteral("../x");
  Node odd = makeNode(2, "odd");
  odd.server.clear();
  odd.riskScore = -1;
  odd.country = QStringLiteral("usa");
  odd.protocol = NodeProtocol::unknown;
  Node plain = makeNode(3, "plain", 40);
  plain.riskScore = 30;
  plain.country = QStringLiteral("JP");
  plain.ipType = NodeIpType::home;
  // A second known value of every sorted field, each on the other side of
  // the plain node's, so that a direction shows in the order.
  Node other = makeNode(4, "other", 60);
  other.riskScore = 70;
  other.country = QStringLiteral("DE");
  other.protocol = NodeProtocol::trojan;
  other.ipType = NodeIpType::idc;
  TableHarness h({cut, odd, plain, other});

  // The cells: the name cut to its first characters with the control
  // characters as spaces, the latency as a figure or "not tested", the
  // region as given in English and "unknown" in Chinese.
  QAccessibleInterface* list = QAccessible::queryAccessibleInterface(h.table->rowView());
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(list->childCount(), 4);
  const QString shownName = list->child(0)->text(QAccessible::Name);
  EXPECT_EQ(shownName, QStringLiteral("   ") + QString(253, QChar(0x05D0)));
  EXPECT_EQ(list->child(0)->text(QAccessible::Description),
            QStringLiteral("Connection 2147483647ms, Ping not tested, Available"));
  QObject zh;
  DesktopLocaleScope::set(&zh, QStringLiteral("zh"));
  EXPECT_EQ(NodesTable::regionCell(h.table.get(), cut), QStringLiteral("../x"));
  EXPECT_EQ(NodesTable::regionCell(&zh, cut), QStringLiteral("未知"));
  EXPECT_EQ(NodesTable::regionCell(&zh, odd), QStringLiteral("未知"));

  // Sorted, the known values in the direction asked and an unknown value
  // after them in either direction, in the owner's order (as are equal ones).
  struct SortCase {
    NodeFieldSort field;
    Ids ascending;
    Ids descending;
  };
  const SortCase sorts[] = {
      {NodeFieldSort::region, {4, 3, 1, 2}, {3, 4, 1, 2}},    // DE, JP; "../x" and "usa" unknown
      {NodeFieldSort::protocol, {1, 3, 4, 2}, {4, 1, 3, 2}},  // socks5 twice, trojan; one unknown
      {NodeFieldSort::ipType, {3, 4, 1, 2}, {4, 3, 1, 2}},    // home, idc; two unknown
      {NodeFieldSort::risk, {3, 4, 1, 2}, {4, 3, 1, 2}},      // 30, 70; 101 and -1 unknown
  };
  for (const SortCase& c : sorts) {
    h.table->cycleFieldSort(c.field);
    ASSERT_EQ(h.table->fieldSortDirection(), NodeLatencySort::ascending) << int(c.field);
    EXPECT_EQ(idsOf(h.table->displayedNodes()), c.ascending) << "ascending, field " << int(c.field);
    EXPECT_FALSE(h.table->grab().isNull());
    h.table->cycleFieldSort(c.field);
    ASSERT_EQ(h.table->fieldSortDirection(), NodeLatencySort::descending) << int(c.field);
    EXPECT_EQ(idsOf(h.table->displayedNodes()), c.descending) << "descending, field " << int(c.field);
    h.table->cycleFieldSort(c.field);
  }

  // The tooltips: a cut name or server whole (up to a cap), an out-of-range
  // score as an unknown risk.
  const auto tipAt = [&](NodesTableColumn column, std::int64_t id) {
    const auto [left, right] = h.table->columns().span(column);
    const QPoint at((left + right) / 2, h.table->keyRect(QStringLiteral("node-row-%1").arg(id)).center().y());
    QToolTip::hideText();
    QHelpEvent tip(QEvent::ToolTip, at, h.table->rowViewport()->mapToGlobal(at));
    QApplication::sendEvent(h.table->rowViewport(), &tip);
    const QString text = QToolTip::isVisible() ? QToolTip::text() : QString();
    QToolTip::hideText();
    return text;
  };
  EXPECT_EQ(tipAt(NodesTableColumn::name, 1), plainToolTip(longName.left(2000)));
  EXPECT_EQ(tipAt(NodesTableColumn::server, 1), plainToolTip(cut.server));
  EXPECT_EQ(tipAt(NodesTableColumn::risk, 1), plainToolTip(QStringLiteral("Risk unknown")));
  EXPECT_EQ(tipAt(NodesTableColumn::risk, 2), plainToolTip(QStringLiteral("Risk unknown")));
  EXPECT_NE(tipAt(NodesTableColumn::risk, 3), plainToolTip(QStringLiteral("Risk unknown")));
}

}  // namespace
}  // namespace zelk

namespace zelk {
namespace {

// The row background: selected, else current, else hovered.
TEST(NodesTableRows, SelectionWinsOverCurrentAndHover) {
  test::TableHarness h(
      {test::makeNode(1, "a"), test::makeNode(2, "b"), test::makeNode(3, "c"), test::makeNode(4, "d")});
  h.table->setCurrentNodeId(1);
  h.click(1);
  h.hover(3);
  const auto background = [&](const QImage& image, std::int64_t id) {
    const QRect row = h.table->keyRect(QStringLiteral("node-row-%1").arg(id));
    const QPoint at = h.table->rowViewport()->mapTo(&h.window, row.topLeft() + QPoint(2, 2));
    return image.pixelColor(at);
  };
  const QImage before = h.window.grab().toImage();
  const QColor selectedAndCurrent = background(before, 1);
  const QColor hovered = background(before, 3);
  const QColor plain = background(before, 4);
  h.click(2);
  h.hover(3);
  const QColor currentOnly = background(h.window.grab().toImage(), 1);
  EXPECT_GT(selectedAndCurrent.blue(), currentOnly.blue());
  EXPECT_GT(currentOnly.blue(), plain.blue());
  EXPECT_GT(hovered.red(), currentOnly.red());  // the hover tint is grey, not blue
  EXPECT_TRUE(h.table->rowView()->selectionModel()->isRowSelected(1));
}

}  // namespace
}  // namespace zelk
