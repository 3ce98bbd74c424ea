// The node dialogs over the real node holder, codec and QR reader, in the
// test's own HOME.
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include "ui/widgets/modal_dialog_host.h"
#include "features/nodes/screens/add_node_dialog.h"
#include "features/nodes/screens/add_node_menu.h"
#include "features/nodes/screens/node_parameter_dialog.h"
#include "features/nodes/services/node_qr_image.h"
#include "tests/features/nodes/support/qr_fixtures.h"
#include "tests/features/nodes/support/holder_rig.h"
#include "tests/features/nodes/support/nodes_view_fixtures.h"

namespace zelk {
namespace {

// The clock is declared before the window so that it is destroyed after it: members go in reverse
// order, and the notice host installed on the window was handed this clock.
struct Screen {
  FakeClock clock;
  QWidget window;
  Screen() {
    test::applyTheme();
    DesktopLocaleScope::set(&window, QStringLiteral("en"));
    window.resize(1100, 860);
    window.show();
    if (!QTest::qWaitForWindowExposed(&window)) qWarning("window not exposed");
    NoticeHost::install(&window, clock);
  }
  // Both tests poll this in two directions: true once an import has opened its dialog, false again
  // once a save has gone through and the dialog has closed.
  bool dialogOpen() { return !ModalDialogHost::openIn(&window).isEmpty(); }
};

TEST(NodeDialogsForReal, AQrPictureBecomesAStoredNodeThatTheTableShows) {
  test::HolderRig rig;
  rig.makeHolders();
  Screen screen;
  // The %20 in the tag separates two expectations below: the name field and the stored name show
  // the decoded "QR Node", while the stored link keeps the escaped text.
  const std::string link = "socks5://127.0.0.1:1080#QR%20Node";
  QTemporaryDir dir;
  const QString path = dir.filePath(QStringLiteral("code.png"));
  ASSERT_TRUE(qrfixture::code(link).save(path, "PNG"));

  AddNodeMenuEnvironment environment;
  environment.store = NodeStore::of(*rig.nodes);
  environment.decode = [](const QByteArray& bytes) { return decodeNodeQrImage(bytes); };
  // Takes the place of the system's file chooser. The result is already completed with the saved
  // picture's path, so the import goes on without a user.
  environment.pickFile = [path](QWidget*, const QString&, const QStringList&) {
    return SharedResult<std::optional<QString>>::completed(std::optional<QString>(path));
  };
  auto* menu = new AddNodeMenu(environment, &screen.window);
  menu->show();
  menu->importQrImage();
  ASSERT_TRUE(QTest::qWaitFor([&] { return screen.dialogOpen(); }, 10000));
  auto* dialog = screen.window.findChild<AddNodeDialog*>(QStringLiteral("node-import-dialog"));
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(dialog->parsed().size(), 1);
  EXPECT_EQ(screen.window.findChild<QLineEdit*>(QStringLiteral("node-edit-name"))->text(),
            QStringLiteral("QR Node"));

  QTest::mouseClick(screen.window.findChild<QPushButton*>(QStringLiteral("node-import-submit")),
                    Qt::LeftButton);
  // The holder is read only after the dialog has closed. Reading it right after the click could
  // find the list still empty.
  ASSERT_TRUE(QTest::qWaitFor([&] { return !screen.dialogOpen(); }, 10000));
  const std::vector<Node> stored = rig.nodes->list();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].link, QString::fromStdString(link));
  EXPECT_EQ(stored[0].name, QStringLiteral("QR Node"));

  // The table gets the list read back from the holder, so the row key below is built from the id
  // the stored node really has.
  NodesTable table(std::make_shared<const std::vector<Node>>(stored), {}, {}, &screen.window);
  table.resize(1000, 300);
  table.show();
  test::settle();
  EXPECT_FALSE(table.keyRect(QStringLiteral("node-row-%1").arg(stored[0].id)).isEmpty());
}

TEST(NodeDialogsForReal, ANewSocksNodeAndANameOnlyEditThroughTheRealCodec) {
  test::HolderRig rig;
  rig.makeHolders();
  Screen screen;
  showNewNodeDialog(&screen.window, NodeStore::of(*rig.nodes), NodeProtocol::socks5);
  test::settle();
  auto* form = screen.window.findChild<NodeParameterDialog*>(QStringLiteral("node-parameter-dialog"));
  ASSERT_NE(form, nullptr);
  form->change("name", QStringLiteral("Loopback"));
  form->change("server", QStringLiteral("127.0.0.1"));
  form->change("port", QStringLiteral("1089"));
  form->save();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !screen.dialogOpen(); }, 10000))
      << form->formError()->toStdString();
  std::vector<Node> stored = rig.nodes->list();
  ASSERT_EQ(stored.size(), 1u);
  // A copy, because stored is assigned again after the edit, and the link from before the edit is
  // still needed for the last comparison.
  const Node node = stored[0];
  EXPECT_EQ(node.name, QStringLiteral("Loopback"));
  EXPECT_EQ(node.port, 1089);

  showEditNodeDialog(&screen.window, NodeStore::of(*rig.nodes), node);
  test::settle();
  // The form is looked up again because the pointer from the first dialog belongs to one that has
  // already closed.
  form = screen.window.findChild<NodeParameterDialog*>(QStringLiteral("node-parameter-dialog"));
  ASSERT_NE(form, nullptr);
  // Only the name changes, so the save must leave the link alone: the new name is kept beside the
  // link and not written into its tag.
  form->change("name", QStringLiteral("Renamed"));
  form->save();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !screen.dialogOpen(); }, 10000));
  stored = rig.nodes->list();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].name, QStringLiteral("Renamed"));
  EXPECT_EQ(stored[0].link.toUtf8(), node.link.toUtf8());  // byte for byte
}

}  // namespace
}  // namespace zelk
