/*
 * Shows one nodes table in a window and drives it with simulated mouse input. The table receives
 * callbacks that append to vectors in the harness, so a test clicks, drags or opens a menu and
 * then reads which action arrived with which nodes. Rows and cells are found by string keys that
 * the table maps to rectangles, which needs the window shown and laid out; the constructor sees to
 * that.
 */
#pragma once

#include <memory>
#include <ostream>
#include <vector>

#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QTest>
#include <QVBoxLayout>
#include <QWidget>

#include "ui/theme/theme.h"
#include "ui/widgets/notice_host.h"
#include "core/base/fake_clock.h"
#include "core/i18n/desktop_locale_scope.h"
#include "features/nodes/views/nodes_table.h"
#include "tests/ui/widgets/widget_test_support.h"
#include "tests/support/qt_printers.h"

namespace zelk::test {

inline void settle() {
  // Handling an event can post more, so a few rounds are run, each followed by the pending
  // deleteLater() calls.
  for (int i = 0; i < 5; ++i) {
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
}

// A SOCKS5 node on loopback whose link carries its name.
inline Node makeNode(std::int64_t id, const char* name, int latency = -1) {
  Node node;
  node.id = id;
  node.name = QString::fromUtf8(name);
  node.protocol = NodeProtocol::socks5;
  // Nodes made here share one address and port, so they differ by id, name and latency only.
  node.server = QStringLiteral("127.0.0.1");
  node.port = 1081;
  node.link = QStringLiteral("socks5://127.0.0.1:1081#") + node.name;
  node.latencyMs = latency;
  return node;
}

// A window with one table over counting fakes of the owner's actions.
struct TableHarness {
  FakeClock clock;
  QWidget window;
  QVBoxLayout* layout;
  NoticeHost* notices;
  std::unique_ptr<NodesTable> table;
  std::vector<Node> used, tested, deleted, edited;
  std::vector<std::vector<Node>> pinged, connectionTested, deletedMany;
  std::vector<std::vector<std::int64_t>> reordered;
  // Has to be set before the constructor calls actions(), which is why it is in the initializer
  // list.
  bool owner = true;

  TableHarness(std::vector<Node> nodes, NodesTableOptions options = {}, bool ownNodes = true,
               const QString& language = QStringLiteral("en"), QSize size = {1200, 600})
      : owner(ownNodes) {
    applyTheme();
    DesktopLocaleScope::set(&window, language);
    window.setAutoFillBackground(true);
    layout = new QVBoxLayout(&window);
    layout->setContentsMargins(16, 16, 16, 16);
    notices = NoticeHost::install(&window, clock);
    table = std::make_unique<NodesTable>(std::make_shared<const std::vector<Node>>(std::move(nodes)),
                                         actions(), options, &window);
    layout->addWidget(table.get());
    // A table that does not expand would otherwise share out the spare height; the stretch below
    // takes it instead.
    if (!options.expand) layout->addStretch(1);
    window.resize(size);
    window.show();
    if (!QTest::qWaitForWindowExposed(&window)) qWarning("window not exposed");
    // Lets layout and paint events through, so key rectangles are valid for the first click.
    settle();
  }
  // The table ends here, while the vectors its callbacks write to still exist; as a member
  // declared before them it would outlive them.
  ~TableHarness() { table.reset(); }

  NodesTableActions actions() {
    NodesTableActions a;
    a.onUseNode = [this](const Node& n) { used.push_back(n); };
    a.onTestNode = [this](const Node& n) { tested.push_back(n); };
    a.onDeleteNode = [this](const Node& n) { deleted.push_back(n); };
    a.onPingNodes = [this](const std::vector<Node>& n) { pinged.push_back(n); };
    a.onConnectionNodes = [this](const std::vector<Node>& n) { connectionTested.push_back(n); };
    a.onDeleteNodes = [this](const std::vector<Node>& n) { deletedMany.push_back(n); };
    // Without an owner the edit and reorder callbacks stay empty, so a test can see how the table
    // behaves when it may not change the list.
    if (owner) {
      a.onEditNode = [this](const Node& n) { edited.push_back(n); };
      a.onReorder = [this](const std::vector<std::int64_t>& ids) { reordered.push_back(ids); };
    }
    return a;
  }

  // The point is in the coordinates of the row viewport, the widget to which the mouse events are
  // sent.
  QPoint at(const QString& key) const { return table->keyRect(key).center(); }
  void click(std::int64_t id, Qt::KeyboardModifiers modifiers = {}) {
    QTest::mouseClick(table->rowViewport(), Qt::LeftButton, modifiers,
                      at(QStringLiteral("node-selection-%1").arg(id)));
  }
  void rightClick(std::int64_t id) {
    QTest::mousePress(table->rowViewport(), Qt::RightButton, {},
                      at(QStringLiteral("node-selection-%1").arg(id)));
    QTest::mouseRelease(table->rowViewport(), Qt::RightButton, {},
                        at(QStringLiteral("node-selection-%1").arg(id)));
  }
  void hover(std::int64_t id) {
    QTest::mouseMove(table->rowViewport(), at(QStringLiteral("node-selection-%1").arg(id)));
  }
  void clickKey(const char* key) {
    const QRect rect = table->keyRect(QString::fromUtf8(key));
    // A key that is not shown is skipped silently, so a test learns of it only from the missing
    // action.
    if (rect.isEmpty()) return;
    QTest::mouseClick(table->rowViewport(), Qt::LeftButton, {}, rect.center());
  }
  void clickHeader(const char* key) {
    QWidget* cell = table->findChild<QWidget*>(QString::fromUtf8(key));
    // The assertion leaves only this helper; the calling test goes on, marked as failed.
    ASSERT_NE(cell, nullptr) << key;
    QTest::mouseClick(cell, Qt::LeftButton);
  }
  QAction* menuEntry(const char* key) {
    QMenu* menu = table->openMenu();
    // Null means either that no menu is open or that the open one has no such entry.
    if (menu == nullptr) return nullptr;
    return menu->findChild<QAction*>(QString::fromUtf8(key));
  }
  // Drags the row of `id` by its handle and drops it before the row of `beforeId`.
  void drag(std::int64_t id, std::int64_t beforeId) {
    QWidget* viewport = table->rowViewport();
    QTest::mousePress(viewport, Qt::LeftButton, {}, at(QStringLiteral("node-drag-%1").arg(id)));
    const QRect target = table->keyRect(QStringLiteral("node-row-%1").arg(beforeId));
    // Four pixels below the top edge lies in the upper part of the target row, which makes the
    // drop land before that row and not after it.
    const QPoint drop(target.center().x(), target.top() + 4);
    QTest::mouseMove(viewport, drop);
    QTest::mouseRelease(viewport, Qt::LeftButton, {}, drop);
  }
};

}  // namespace zelk::test
