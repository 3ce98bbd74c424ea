/*
 * Renders the node table, its cells and the node dialogs with made-up data and saves a picture of
 * each state, once for each of three languages. The fixture supplies the language, which sets the
 * locale and layout direction of the windows and ends each picture's name. A test builds its
 * widgets, lets events settle, and only then takes the picture and checks that the file exists.
 * The dialogs work over a store whose handlers save nothing, so neither a node holder nor a codec
 * is set up here.
 */
#include <QDir>
#include <QHBoxLayout>
#include <QMenu>
#include <QPlainTextEdit>
#include <QTest>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include "core/i18n/desktop_locale_scope.h"
#include "features/nodes/screens/add_node_dialog.h"
#include "features/nodes/screens/add_node_menu.h"
#include "features/nodes/screens/node_parameter_dialog.h"
#include "features/nodes/views/node_cells.h"
#include "features/nodes/views/node_link_actions.h"
#include "tests/features/nodes/support/nodes_view_fixtures.h"
#include "tests/support/language_direction.h"
#include "tests/support/screenshot_check.h"
#include "ui/services/app_assets.h"
#include "ui/widgets/modal_dialog_host.h"

namespace zelk {
namespace {

using test::makeNode;

QString save(QWidget& widget, const QString& name) { return test::checkedScreenshot(widget, name); }

// Twelve rows that show every look of a row.
std::vector<Node> galleryNodes() {
  // The fields in which the sample nodes differ; the rest keep what makeNode gives them. An empty
  // risk means that the node has no score.
  struct Row {
    const char* name;
    NodeProtocol protocol;
    const char* country;
    NodeIpType ipType;
    std::optional<int> risk;
    int ping;
    int connection;
    NodeStatus status;
    const char* server;
  };
  // The values sit at edges as well as in the middle: risk scores of 0 and 101 and none at all,
  // latencies of 0 and -1, the country codes "XX" and "", a bracketed IPv6 server, and a name long
  // enough to crowd its column.
  const Row rows[] = {
      {"Tokyo 01 · IPLC", NodeProtocol::vlessReality, "JP", NodeIpType::iplc, 5, 32, 45, NodeStatus::active,
       "jp1.example.net"},
      {"Los Angeles premium residential line with a long name", NodeProtocol::trojan, "US", NodeIpType::home,
       18, 120, 150, NodeStatus::active, "la.example.org"},
      {"Frankfurt", NodeProtocol::vmess, "DE", NodeIpType::idc, 33, 180, 260, NodeStatus::active,
       "de.example.com"},
      {"Singapore", NodeProtocol::hysteria2, "SG", NodeIpType::idc, 47, 60, 0, NodeStatus::unknown,
       "203.0.113.7"},
      {"Hong Kong", NodeProtocol::tuic, "HK", NodeIpType::home, 62, -1, -1, NodeStatus::unknown,
       "hk.example.net"},
      {"London", NodeProtocol::shadowsocks, "UK", NodeIpType::idc, 90, 90, 95, NodeStatus::expired,
       "uk.example.net"},
      {"Seoul", NodeProtocol::socks5, "KR", NodeIpType::unknown, std::nullopt, 40, 40, NodeStatus::disabled,
       "[2001:db8::1]"},
      {"Paris", NodeProtocol::anyTls, "FR", NodeIpType::home, 12, 15, 20, NodeStatus::active,
       "fr.example.net"},
      {"Nowhere", NodeProtocol::mieru, "XX", NodeIpType::unknown, 101, 250, 300, NodeStatus::active,
       "10.0.0.1"},
      {"Sydney", NodeProtocol::wireGuard, "AU", NodeIpType::idc, 71, 99, 100, NodeStatus::active,
       "au.example.net"},
      {"Toronto", NodeProtocol::http, "CA", NodeIpType::home, 0, 199, 199, NodeStatus::active,
       "ca.example.net"},
      {"Unknown", NodeProtocol::unknown, "", NodeIpType::unknown, std::nullopt, 0, 0, NodeStatus::unknown,
       ""},
  };
  std::vector<Node> nodes;
  // Ids follow the row order from 1, so Tokyo is 1 and Hong Kong is 5. The table test names its
  // current node and its node under test by these ids, so moving a row changes what the picture
  // shows.
  std::int64_t id = 1;
  for (const Row& row : rows) {
    Node node = makeNode(id++, row.name, row.connection);
    node.protocol = row.protocol;
    node.country = QString::fromUtf8(row.country);
    node.ipType = row.ipType;
    node.riskScore = row.risk;
    node.pingLatencyMs = row.ping;
    node.status = row.status;
    node.server = QString::fromUtf8(row.server);
    nodes.push_back(node);
  }
  return nodes;
}

class NodesScreenshots : public testing::TestWithParam<const char*> {
 protected:
  // Runs before each test body, so the asset folder is known before the first widget is built. The
  // path is fixed when the test is compiled.
  void SetUp() override { setAppAssetFolder(QStringLiteral(ZELK_ASSET_DIR)); }
  QString language() const { return QString::fromUtf8(GetParam()); }
  // The language goes into the file name so that the runs do not overwrite each other:
  // "nodes-table" becomes "nodes-table-ar" in the Arabic run.
  QString name(const char* what) const { return QString::fromUtf8(what) + QLatin1Char('-') + language(); }
  void direct(QWidget& window) const {
    test::setLanguageDirection(window, language());
  }
};

TEST_P(NodesScreenshots, TableEmptyAndMenu) {
  test::TableHarness h(galleryNodes(), {}, true, language(), {1240, 760});
  direct(h.window);
  // One picture has to carry several row states at once, so a current node, a running test, two
  // clicked rows and a hovered row are set up on different rows where possible.
  h.table->setCurrentNodeId(1);
  h.table->setCoreConnected(true);
  h.table->setTestingNodeIds({5});
  h.click(1);
  h.click(3, Qt::ControlModifier);
  h.hover(2);
  test::settle();
  EXPECT_TRUE(QFile::exists(save(h.window, name("nodes-table"))));

  // The plain click starts a new range, which the Shift click extends to 4. The right click then
  // lands on 3, between the two ends, so the menu opens over a selection of several rows.
  h.click(2);
  h.click(4, Qt::ShiftModifier);
  h.rightClick(3);
  QMenu* menu = h.table->openMenu();
  ASSERT_NE(menu, nullptr);
  test::settle();
  EXPECT_TRUE(QFile::exists(save(*menu, name("nodes-table-menu"))));
  // An open popup takes the mouse and keyboard input, so it is closed before the next window is
  // built.
  menu->close();

  test::TableHarness empty({}, {}, true, language(), {1000, 360});
  direct(empty.window);
  test::settle();
  EXPECT_TRUE(QFile::exists(save(empty.window, name("nodes-table-empty"))));
}

TEST_P(NodesScreenshots, CellGallery) {
  test::applyTheme();
  QWidget window;
  DesktopLocaleScope::set(&window, language());
  direct(window);
  window.setAutoFillBackground(true);
  auto* column = new QVBoxLayout(&window);
  column->setContentsMargins(20, 20, 20, 20);
  column->setSpacing(12);
  auto* protocols = new QHBoxLayout;
  // The loop needs the enumerators to run from 0 without gaps and unknown to be the last one. A
  // protocol added after unknown would be missing from the picture.
  for (int i = 0; i <= int(NodeProtocol::unknown); ++i)
    protocols->addWidget(new ProtocolBadge(NodeProtocol(i)));
  protocols->addStretch(1);
  column->addLayout(protocols);
  auto* statuses = new QHBoxLayout;
  // This rests on the same rule as the protocols: unknown must stay the last status. The badge
  // added after the loop shows unreachable a second time, with its flag set.
  for (int i = 0; i <= int(NodeStatus::unknown); ++i)
    statuses->addWidget(new StatusBadge(NodeStatus(i), false));
  statuses->addWidget(new StatusBadge(NodeStatus::unreachable, true));
  statuses->addStretch(1);
  column->addLayout(statuses);
  auto* marks = new QHBoxLayout;
  for (int level = 0; level <= 4; ++level) marks->addWidget(new SignalBars(level));
  // The codes mix lower case, surrounding spaces, "uk", an unassigned "xx", an empty text and
  // "1A", to show what the flag draws for untidy input as well as for plain codes.
  for (const char* code : {"us", " JP ", "uk", "cn", "de", "xx", "", "1A"}) {
    marks->addWidget(new CountryFlag(QString::fromUtf8(code), 28));
  }
  for (std::optional<int> score :
       {std::optional<int>(0), std::optional<int>(12), std::optional<int>(30), std::optional<int>(50),
        std::optional<int>(60), std::optional<int>(90), std::optional<int>()}) {
    marks->addWidget(new NodeIPRiskIndicator(score));
  }
  auto* help = new NodeIPRiskLegendHelp;
  marks->addWidget(help);
  marks->addStretch(1);
  column->addLayout(marks);
  Node node = makeNode(1, "n");
  node.pingLatencyMs = 0;
  node.latencyMs = 149;
  column->addWidget(new NodeGroupLatencies(node));
  column->addStretch(1);
  window.resize(900, 260);
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  EXPECT_TRUE(QFile::exists(save(window, name("node-cells"))));
  // The legend exists as a widget of its own and is opened after the gallery's picture has been
  // taken, so it cannot cover the cells there.
  help->showLegend();
  test::settle();
  ASSERT_NE(help->legend(), nullptr);
  EXPECT_TRUE(QFile::exists(save(*help->legend(), name("node-risk-legend"))));
}

struct DialogWindow {
  FakeClock clock;
  QWidget window;
  // Theme, locale and direction are set before the window is shown, so its first layout already
  // uses them. The clock is declared ahead of the window because it must outlive the notice host
  // that received it.
  explicit DialogWindow(const QString& language, QSize size = {1000, 860}) {
    test::applyTheme();
    DesktopLocaleScope::set(&window, language);
    test::setLanguageDirection(window, language);
    window.setAutoFillBackground(true);
    window.resize(size);
    window.show();
    if (!QTest::qWaitForWindowExposed(&window)) qWarning("window not exposed");
    NoticeHost::install(&window, clock);
  }
  // Settling after the closes lets their pending events run. The dialogs are found by object name,
  // so one left over from the previous step could be picked up in place of the next.
  void closeAll() {
    for (ModalDialogHost* host : ModalDialogHost::openIn(&window)) host->close();
    test::settle();
  }
};

// Each handler ignores its arguments and returns a default-constructed result, so pressing save in
// a dialog changes no stored data.
NodeStore idleStore() {
  NodeStore store;
  store.importNodes = [](const QString&, const QString&) { return SharedResult<int>(); };
  store.addNode = [](const QString&, const QString&) { return SharedResult<>(); };
  store.updateNode = [](std::int64_t, const QString&, const QString&) { return SharedResult<>(); };
  return store;
}

TEST_P(NodesScreenshots, Dialogs) {
  DialogWindow d(language());
  Node node = makeNode(1, "Tokyo 01 · IPLC");
  node.link = QStringLiteral(
      "vless://1b3f9c6e-0e2a-4c3b-9a51-5d3c2a1f0e9d@jp1.example.net:443?security=reality&pbk="
      "abc&sid=01&sni=www.example.com&type=tcp#Tokyo");
  showNodeLinkQr(&d.window, node);
  test::settle();
  EXPECT_TRUE(QFile::exists(save(d.window, name("node-share-qr"))));
  d.closeAll();
  Node longLink = node;
  // The tag makes the link 24 + 3000 = 3024 bytes long. Lower-case letters need a QR code's byte
  // mode, which holds at most 2953 bytes, so no code can be drawn and the dialog has to say so.
  longLink.link = QStringLiteral("socks5://127.0.0.1:1080#") + QString(3000, QLatin1Char('a'));
  showNodeLinkQr(&d.window, longLink);
  test::settle();
  EXPECT_TRUE(QFile::exists(save(d.window, name("node-share-qr-too-long"))));
  d.closeAll();

  // Three links, one to a line, each in a different form: a plain tag, a tag with an escaped
  // space, and a vmess link whose body is Base64 over JSON.
  showAddNodeDialog(
      &d.window, idleStore(),
      QStringLiteral("socks5://127.0.0.1:1081#Alpha\ntrojan://secret@tr.example.net:443?sni=tr."
                     "example.net#Trojan%20TLS\nvmess://") +
          QString::fromLatin1(
              QByteArray(R"({"v":"2","ps":"VMess","add":"vm.example.net","port":"443",)"
                         R"("id":"1b3f9c6e-0e2a-4c3b-9a51-5d3c2a1f0e9d","net":"ws","tls":"tls"})")
                  .toBase64()));
  test::settle();
  EXPECT_TRUE(QFile::exists(save(d.window, name("node-import-links"))));
  // Replacing the text in the open dialog makes it read the links again. One good line beside a
  // bad one gives the error picture.
  d.window.findChild<QPlainTextEdit*>(QStringLiteral("node-import-links"))
      ->setPlainText(QStringLiteral("socks5://127.0.0.1:1081#Alpha\nnot a link"));
  test::settle();
  EXPECT_TRUE(QFile::exists(save(d.window, name("node-import-links-error"))));
  d.closeAll();

  Node reality = node;
  reality.name = QStringLiteral("Tokyo Reality");
  showEditNodeDialog(&d.window, idleStore(), reality);
  test::settle();
  auto* form = d.window.findChild<NodeParameterDialog*>(QStringLiteral("node-parameter-dialog"));
  ASSERT_NE(form, nullptr);
  // The server is emptied and the save pressed before the picture, so it shows the form's answer
  // to a missing server and not just the filled-in fields.
  form->change("server", QString());
  form->save();
  test::settle();
  EXPECT_TRUE(QFile::exists(save(d.window, name("node-parameter-edit"))));
  d.closeAll();

  // The width drops from 1000 to 620, to show how the parameter form fits a small window.
  DialogWindow narrow(language(), {620, 760});
  showNewNodeDialog(&narrow.window, idleStore(), NodeProtocol::socks5);
  test::settle();
  EXPECT_TRUE(QFile::exists(save(narrow.window, name("node-parameter-narrow"))));
  narrow.closeAll();

  // Only the store is set. The QR decoder and the file chooser stay empty, which is enough because
  // this test opens the menu without choosing an import.
  AddNodeMenuEnvironment environment;
  environment.store = idleStore();
  auto* menu = new AddNodeMenu(environment, &d.window);
  // No layout manages the button here, so it is placed and given its preferred size by hand.
  menu->move(20, 20);
  menu->resize(menu->sizeHint());
  menu->show();
  test::settle();
  menu->openMenu();
  test::settle();
  ASSERT_NE(menu->menu(), nullptr);
  EXPECT_TRUE(QFile::exists(save(*menu->menu(), name("add-node-menu"))));
  EXPECT_TRUE(QFile::exists(save(*menu, name("add-node-button"))));
  menu->menu()->close();
}

// The language codes double as test name suffixes. GoogleTest accepts only letters, digits and
// underscores there, so a code with a hyphen would need converting first.
INSTANTIATE_TEST_SUITE_P(Languages, NodesScreenshots, testing::Values("en", "zh", "ar"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
}  // namespace zelk
