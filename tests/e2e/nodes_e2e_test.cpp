// The nodes page of the real program: a subscription served on loopback is
// imported through the dialog, its nodes are listed and tested through our
// core program, a group of them is saved, and it is deleted again.
#include <QFile>
#include <QImage>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTemporaryFile>
#include <QUrl>

#include <gtest/gtest.h>
#include <qrencode.h>

#include "features/nodes/models/node_probe_url.h"
#include "free_subscriptions/ip_browser/ip_browser_settings.h"
#include "tests/core/api/local_http_server.h"
#include "tests/e2e/box_seed.h"
#include "tests/e2e/core_controller.h"
#include "tests/e2e/file_dialog.h"
#include "tests/e2e/started_program.h"
#include "tests/e2e/ui_driver.h"
#include "tests/e2e/zelk_program.h"
#include "tests/free_subscriptions/ip_browser/ip_page_peers.h"
#include "tests/tools/core/test_peers.h"

namespace zelk::e2e {
namespace {

using role::kButton;

// Fills the open import dialog with a name and a URL and submits it.
void submitImport(UiDriver& ui, const QString& title, const QString& url) {
  const auto name = ui.waitFor({.name = QStringLiteral("Subscription name"), .role = QStringLiteral("text")});
  ASSERT_TRUE(name) << ui.failure().toStdString() << ui.dump().toStdString();
  ASSERT_TRUE(ui.type(*name, title));
  const auto field = ui.waitFor({.name = QStringLiteral("Subscription URL"), .role = QStringLiteral("text")});
  ASSERT_TRUE(field) << ui.failure().toStdString();
  ASSERT_TRUE(ui.type(*field, url));
  const auto submit = ui.waitFor({.name = QStringLiteral("Import"), .role = kButton});
  ASSERT_TRUE(submit) << ui.failure().toStdString();
  ui.activate(*submit);
}

// Starts the program with `environment`, imports the subscription at `url`
// as "Loopback" through the nodes page's dialog and opens the Subscriptions
// tab, which counts it. A program whose settings the test wrote beforehand
// is no fresh install and offers no first use.
void startAndImport(UiDriver& ui, ZelkProgram& zelk, const QMap<QString, QString>& environment,
                    const QString& url, bool freshInstall = true) {
  zelk.start({}, environment);
  ASSERT_TRUE(zelk.waitUntilListening()) << zelk.errors().toStdString();
  ASSERT_TRUE(ui.attach(zelk.running())) << ui.failure().toStdString() << zelk.errors().toStdString();
  if (freshInstall) {
    ASSERT_TRUE(ui.declineFirstUseOffer()) << ui.failure().toStdString() << ui.dump().toStdString();
  }
  const auto entry = ui.waitFor({.name = QStringLiteral("Nodes"), .role = kButton});
  ASSERT_TRUE(entry) << ui.failure().toStdString();
  ui.activate(*entry);
  const auto import = ui.waitFor({.name = QStringLiteral("Import subscription"), .role = kButton});
  ASSERT_TRUE(import) << ui.failure().toStdString();
  ui.activate(*import);
  ASSERT_NO_FATAL_FAILURE(submitImport(ui, QStringLiteral("Loopback"), url));
  ASSERT_TRUE(ui.waitGone({.name = QStringLiteral("Subscription URL"), .role = QStringLiteral("text")}))
      << ui.failure().toStdString() << ui.dump().toStdString();
  const auto tab = ui.waitFor({.name = QStringLiteral("Subscriptions (1)")});
  ASSERT_TRUE(tab) << ui.failure().toStdString() << ui.dump().toStdString();
  ui.activate(*tab);
  ASSERT_TRUE(ui.waitFor({.name = QStringLiteral("Loopback")})) << ui.failure().toStdString();
}

// The description a screen reader gives the row of the node called `name`.
QString rowDescription(UiDriver& ui, const QString& name) {
  for (const ControlInfo& c : ui.tree()) {
    if (c.showing && c.name == name && !c.description.isEmpty()) return c.description;
  }
  return {};
}

// Presses the red "Delete" of the confirmation just opened: of the "Delete"
// buttons (the table rows and the sections have their own), the one beside
// the dialog's "Cancel".
// A push button a table row paints, as a screen reader reaches it: a child of
// the row's list item.
std::optional<Control> rowButton(UiDriver& ui, const QString& row, const QString& button) {
  const QList<ControlInfo> tree = ui.tree();
  for (qsizetype i = 0; i < tree.size(); ++i) {
    if (!tree[i].showing || tree[i].name != row || tree[i].role != QStringLiteral("list item")) continue;
    for (qsizetype j = i + 1; j < tree.size() && tree[j].depth > tree[i].depth; ++j) {
      if (tree[j].role == kButton && tree[j].name == button) return tree[j].control;
    }
  }
  return std::nullopt;
}

bool confirmDeletion(UiDriver& ui) {
  std::optional<Control> confirm;
  const bool found = pollUntil([&] {
    const auto cancel = ui.find({.name = QStringLiteral("Cancel"), .role = kButton});
    if (!cancel) return false;
    const QPoint beside = ui.info(*cancel).extents.center();
    for (const Control& c : ui.findAll({.name = QStringLiteral("Delete"), .role = kButton})) {
      const QPoint at = ui.info(c).extents.center();
      if (qAbs(at.y() - beside.y()) < 4 && qAbs(at.x() - beside.x()) < 240) confirm = c;
    }
    return confirm.has_value();
  });
  return found && ui.activate(*confirm);
}

// A port nothing listens on.
quint16 closedPort() {
  QTcpServer server;
  server.listen(QHostAddress::LocalHost);
  return server.serverPort();
}

// A subscription of a live node (a SOCKS5 upstream of the test's) and a dead one.
QByteArray liveAndDeadLinks(quint16 upstreamPort) {
  return QStringLiteral("socks5://127.0.0.1:%1#Live%20node\nsocks5://127.0.0.1:%2#Dead%20node\n")
      .arg(upstreamPort)
      .arg(closedPort())
      .toUtf8();
}

// The program's environment with our core program and the probe address's CA.
QMap<QString, QString> probeEnvironment(const UiDriver& ui, const QString& caFile) {
  QMap<QString, QString> environment = ui.programEnvironment();
  environment.insert(QStringLiteral("TARNO_MIHOMO_PATH"), QStringLiteral(ZELK_TEST_CORE));
  environment.insert(QStringLiteral("ZELK_STANDIN_CA"), caFile);
  return environment;
}

// A subscription served on loopback with a live node (the test's SOCKS5
// upstream, which sends the probe address to a local TLS server answering
// 204) and a dead one, and that server's CA in a file for the program.
struct LiveAndDeadSubscription {
  LiveAndDeadSubscription() {
    upstream.redirect(probe.host(), quint16(probe.port(443)), origin.listenPort());
    if (ca.open()) {
      ca.write(pki.caPem);
      ca.flush();
    }
  }
  QString url() const { return server.origin() + QStringLiteral("/subscription"); }

  const QUrl probe{defaultNodeProbeUrl()};
  const test::TestPki pki = test::makeTestPki(probe.host());
  test::HttpTestServer origin{&pki};
  test::UpstreamProxy upstream{test::UpstreamProxy::Kind::Socks5};
  QTemporaryFile ca;
  const QByteArray links = liveAndDeadLinks(upstream.listenPort());
  test::LocalHttpServer server{[links = links](const test::LocalHttpServer::Request&) {
    return test::LocalHttpServer::response(200, links, "text/plain");
  }};
};

// A new user with a subscription of their own: "I have a subscription" of the
// first-use offer opens the import, and once it succeeds the nodes page shows
// the Subscriptions tab with the new subscription open on its nodes, not the
// empty list of own nodes.
TEST(NodesPageEndToEnd, AnImportFromTheFirstUseOfferLandsOnTheNewSubscription) {
  test::LocalHttpServer server([](const test::LocalHttpServer::Request&) {
    return test::LocalHttpServer::response(
        200, "socks5://127.0.0.1:1#Alpha%20node\nsocks5://127.0.0.1:2#Beta%20node\n", "text/plain");
  });
  UiDriver ui;
  ZelkProgram zelk;
  ASSERT_NO_FATAL_FAILURE(startAttached(zelk, ui));
  const auto own = ui.waitFor({.name = QStringLiteral("I have a subscription"), .role = kButton}, 30000);
  ASSERT_TRUE(own) << ui.failure().toStdString() << ui.dump().toStdString();
  ui.activate(*own);
  ASSERT_NO_FATAL_FAILURE(
      submitImport(ui, QStringLiteral("Mine"), server.origin() + QStringLiteral("/subscription")));

  // No tab pressed: the page comes up on the subscription with its nodes.
  EXPECT_TRUE(ui.waitFor({.name = QStringLiteral("Alpha node")}, 30000))
      << ui.failure().toStdString() << ui.dump().toStdString();
  EXPECT_TRUE(ui.find({.name = QStringLiteral("Beta node")})) << ui.dump().toStdString();
  EXPECT_TRUE(ui.find({.name = QStringLiteral("Mine")})) << ui.dump().toStdString();
  EXPECT_FALSE(ui.find({.name = QStringLiteral("No nodes")})) << ui.dump().toStdString();

  EXPECT_EQ(zelk.send("shutdownForUpdate"), 1);
  ASSERT_TRUE(zelk.running().waitForFinished(30000)) << zelk.log().toStdString();
}

TEST(NodesPageEndToEnd, AnImportedSubscriptionListsItsNodesAndDeletingItLeavesNone) {
  test::LocalHttpServer server([](const test::LocalHttpServer::Request&) {
    return test::LocalHttpServer::response(
        200, "socks5://127.0.0.1:1#Alpha%20node\nsocks5://127.0.0.1:2#Beta%20node\n", "text/plain");
  });
  UiDriver ui;
  ZelkProgram zelk;
  ASSERT_TRUE(ui.ready()) << ui.failure().toStdString();
  ASSERT_NO_FATAL_FAILURE(
      startAndImport(ui, zelk, ui.programEnvironment(), server.origin() + QStringLiteral("/subscription")));
  ASSERT_TRUE(ui.waitFor({.name = QStringLiteral("Alpha node")}))
      << ui.failure().toStdString() << ui.dump().toStdString();
  ASSERT_TRUE(ui.waitFor({.name = QStringLiteral("Beta node")})) << ui.failure().toStdString();
  EXPECT_EQ(server.requests().size(), 1);

  // A row's painted buttons are push buttons of the row for a screen reader:
  // Beta's "Delete" asks for that node by name and, confirmed, removes it
  // alone.
  const std::optional<Control> rowDelete =
      rowButton(ui, QStringLiteral("Beta node"), QStringLiteral("Delete"));
  ASSERT_TRUE(rowDelete) << ui.dump().toStdString();
  ASSERT_TRUE(ui.activate(*rowDelete));
  ASSERT_TRUE(ui.waitFor({.name = QStringLiteral("Delete node")})) << ui.failure().toStdString();
  ASSERT_TRUE(confirmDeletion(ui)) << ui.dump().toStdString();
  ASSERT_TRUE(ui.waitGone({.name = QStringLiteral("Beta node")})) << ui.failure().toStdString();
  EXPECT_TRUE(ui.find({.name = QStringLiteral("Alpha node")})) << ui.dump().toStdString();

  // Deleting it asks first; confirmed, the tab is empty.
  const auto remove = ui.waitFor({.name = QStringLiteral("Delete"), .role = kButton});
  ASSERT_TRUE(remove) << ui.failure().toStdString();
  ui.activate(*remove);
  ASSERT_TRUE(ui.waitFor({.name = QStringLiteral("Delete subscription")})) << ui.failure().toStdString();
  ASSERT_TRUE(confirmDeletion(ui)) << ui.dump().toStdString();
  ASSERT_TRUE(ui.waitFor({.name = QStringLiteral("No subscriptions")}))
      << ui.failure().toStdString() << ui.dump().toStdString();
  ASSERT_TRUE(ui.waitGone({.name = QStringLiteral("Alpha node")})) << ui.failure().toStdString();

  EXPECT_EQ(zelk.send("shutdownForUpdate"), 1);
  ASSERT_TRUE(zelk.running().waitForFinished(30000)) << zelk.log().toStdString();
}

// The list item of the node row called `name`, shown.
std::optional<ControlInfo> nodeRow(UiDriver& ui, const QString& name) {
  for (const ControlInfo& c : ui.tree()) {
    if (c.showing && c.name == name && c.role == role::kListItem) return c;
  }
  return std::nullopt;
}

// A screen reader user pings a node through its row's menu: the row offers
// the menu as an action, every entry of the menu is a named menu item that
// can be pressed, "Ping test" pings the node (our own loopback address) and
// the row's description then reads the measured latency beside the other
// figures the row paints.
TEST(NodesPageEndToEnd, APingThroughTheRowMenuIsReadFromTheRow) {
  test::LocalHttpServer server([](const test::LocalHttpServer::Request&) {
    return test::LocalHttpServer::response(200, "socks5://127.0.0.1:1#Alpha%20node\n", "text/plain");
  });
  UiDriver ui;
  ZelkProgram zelk;
  ASSERT_TRUE(ui.ready()) << ui.failure().toStdString();
  ASSERT_NO_FATAL_FAILURE(
      startAndImport(ui, zelk, ui.programEnvironment(), server.origin() + QStringLiteral("/subscription")));
  std::optional<ControlInfo> row;
  ASSERT_TRUE(pollUntil([&] { return (row = nodeRow(ui, QStringLiteral("Alpha node"))).has_value(); }))
      << ui.dump().toStdString();
  // Before any test every figure is there, said in words.
  EXPECT_EQ(row->description.toStdString(), "Connection not tested, Ping not tested, Not tested");

  ASSERT_TRUE(ui.act(row->control, QStringLiteral("ShowMenu"))) << ui.failure().toStdString();
  const auto ping = ui.waitFor({.name = QStringLiteral("Ping test"), .role = QStringLiteral("menu item")});
  ASSERT_TRUE(ping) << ui.failure().toStdString();
  QStringList entries;
  QStringList lacking;
  for (const ControlInfo& c : ui.tree()) {
    if (!c.showing || c.role != QStringLiteral("menu item")) continue;
    entries << c.name;
    if (c.name.trimmed().isEmpty() || (c.enabled && !c.actions.contains(QStringLiteral("Press"))))
      lacking << QStringLiteral("\"%1\" [%2]").arg(c.name, c.actions.join(QLatin1Char(',')));
  }
  EXPECT_TRUE(entries.contains(QStringLiteral("Delete selected nodes")))
      << entries.join(QLatin1Char('|')).toStdString();
  EXPECT_TRUE(lacking.isEmpty()) << lacking.join(QLatin1Char('\n')).toStdString();
  ASSERT_TRUE(ui.activate(*ping));
  EXPECT_TRUE(ui.waitGone({.name = QStringLiteral("Ping test"), .role = QStringLiteral("menu item")}))
      << "the menu closes once an entry is pressed\n"
      << ui.failure().toStdString();

  static const QRegularExpression pinged(QStringLiteral("^Connection not tested, Ping [1-9][0-9]*ms, "));
  EXPECT_TRUE(pollUntil(
      [&] {
        row = nodeRow(ui, QStringLiteral("Alpha node"));
        return row && pinged.match(row->description).hasMatch();
      },
      60000))
      << (row ? row->description.toStdString() : std::string("no row")) << zelk.log().toStdString();

  EXPECT_EQ(zelk.send("shutdownForUpdate"), 1);
  ASSERT_TRUE(zelk.running().waitForFinished(30000)) << zelk.log().toStdString();
}

// "Test this subscription" measures each node through our core program: the
// live one (a SOCKS5 upstream of the test's, which sends the probe address to
// a local TLS server answering 204) gets a latency, the dead one "Timeout".
// Using the live node connects the core with it. A group of the live node
// saved through the dialog is listed on the groups page.
TEST(NodesPageEndToEnd, TestingASubscriptionThroughOurCoreAndGroupingItsLiveNode) {
  LiveAndDeadSubscription subscription;
  ASSERT_TRUE(subscription.ca.isOpen());
  UiDriver ui;
  ZelkProgram zelk;
  ASSERT_TRUE(ui.ready()) << ui.failure().toStdString();
  QMap<QString, QString> environment = probeEnvironment(ui, subscription.ca.fileName());
  ASSERT_NO_FATAL_FAILURE(startAndImport(ui, zelk, environment, subscription.url()));
  ASSERT_TRUE(ui.waitFor({.name = QStringLiteral("Live node")})) << ui.failure().toStdString();
  const auto test = ui.waitFor({.name = QStringLiteral("Test this subscription"), .role = kButton});
  ASSERT_TRUE(test) << ui.failure().toStdString() << ui.dump().toStdString();
  ui.activate(*test);
  static const QRegularExpression measured(QStringLiteral("^Connection [0-9]+ms, Ping [^,]+, \\S"));
  EXPECT_TRUE(pollUntil(
      [&] { return measured.match(rowDescription(ui, QStringLiteral("Live node"))).hasMatch(); }, 90000))
      << rowDescription(ui, QStringLiteral("Live node")).toStdString() << zelk.log().toStdString();
  EXPECT_TRUE(pollUntil(
      [&] {
        return rowDescription(ui, QStringLiteral("Dead node"))
            .startsWith(QStringLiteral("Connection Timeout, "));
      },
      90000))
      << rowDescription(ui, QStringLiteral("Dead node")).toStdString();
  EXPECT_GE(subscription.origin.requests(), 1);

  // Using the live node from its row connects the core with it.
  const std::optional<Control> use =
      rowButton(ui, QStringLiteral("Live node"), QStringLiteral("Use this node"));
  ASSERT_TRUE(use) << ui.dump().toStdString();
  ASSERT_TRUE(ui.activate(*use));
  EXPECT_TRUE(ui.waitFor({.name = QStringLiteral("Connected to \"Live node\"")}, 60000))
      << ui.failure().toStdString() << ui.dump().toStdString() << zelk.log().toStdString();
  RunningCore core;
  EXPECT_TRUE(pollUntil([&] {
    return core.find(zelk.running().processId(), QStringLiteral(ZELK_TEST_CORE)) &&
           core.get(QStringLiteral("/proxies/Proxy"))[QStringLiteral("now")].toString() ==
               QStringLiteral("Live node");
  })) << core.configuration().toStdString();

  // A group of the live node, saved through the dialog.
  const auto groups = ui.waitFor({.name = QStringLiteral("Node Groups"), .role = kButton});
  ASSERT_TRUE(groups) << ui.failure().toStdString();
  ui.activate(*groups);
  const auto create = ui.waitFor({.name = QStringLiteral("New group"), .role = kButton});
  ASSERT_TRUE(create) << ui.failure().toStdString() << ui.dump().toStdString();
  ui.activate(*create);
  const auto name = ui.waitFor({.name = QStringLiteral("Name"), .role = QStringLiteral("text")});
  ASSERT_TRUE(name) << ui.failure().toStdString() << ui.dump().toStdString();
  ASSERT_TRUE(ui.type(*name, QStringLiteral("Loopback group")));
  const auto member = ui.waitFor({.name = QStringLiteral("Live node"), .role = QStringLiteral("check box")});
  ASSERT_TRUE(member) << ui.failure().toStdString() << ui.dump().toStdString();
  EXPECT_FALSE(ui.find({.name = QStringLiteral("Dead node"), .role = QStringLiteral("check box")}))
      << "a node that failed its test is not offered";
  // Ticked through its accessible action, as a screen reader does.
  ASSERT_TRUE(ui.activate(*member));
  ASSERT_TRUE(ui.waitFor({.name = QStringLiteral("1 / 1 selected")})) << ui.dump().toStdString();
  const auto save = ui.waitFor({.name = QStringLiteral("Create"), .role = kButton});
  ASSERT_TRUE(save) << ui.failure().toStdString();
  ui.activate(*save);
  ASSERT_TRUE(ui.waitGone({.name = QStringLiteral("Create"), .role = kButton}))
      << ui.failure().toStdString() << ui.dump().toStdString();
  EXPECT_TRUE(ui.waitFor({.name = QStringLiteral("Loopback group")}))
      << ui.failure().toStdString() << ui.dump().toStdString();

  EXPECT_EQ(zelk.send("shutdownForUpdate"), 1);
  ASSERT_TRUE(zelk.running().waitForFinished(30000)) << zelk.log().toStdString();
}

// After a connection test the live node's exit-IP page is read by the
// hidden browser: "zelk-ip-browser" beside the program reads the configured
// ping0 page (a local HTTPS server for its host, the test CA trusted in the
// test's home) through the loopback proxy, a probe core and the node.
TEST(NodesPageEndToEnd, ALiveNodesExitPageIsReadThroughTheHiddenBrowser) {
  LiveAndDeadSubscription subscription;
  ASSERT_TRUE(subscription.ca.isOpen());
  test::UpstreamProxy& upstream = subscription.upstream;
  const test::TestPki pagePki = test::makeTestPki(QStringLiteral("ping0.test"));
  test::TlsPageServer page(pagePki);
  page.page = test::kPing0TestPage;
  ASSERT_NO_FATAL_FAILURE(test::trustInHome(pagePki.caPem));
  upstream.redirect(QStringLiteral("ping0.test"), 443, page.serverPort());
  ASSERT_NO_FATAL_FAILURE(
      seedBox(QStringLiteral("settings"), {{IPBrowserSettings::kPing0HostKey, BoxValue("ping0.test")}}));
  UiDriver ui;
  ZelkProgram zelk;
  ASSERT_TRUE(ui.ready()) << ui.failure().toStdString();
  QMap<QString, QString> environment = probeEnvironment(ui, subscription.ca.fileName());
  const QProcessEnvironment browser = test::browserEnvironment();
  if (browser.contains(QStringLiteral("QTWEBENGINE_DISABLE_SANDBOX")))
    environment.insert(QStringLiteral("QTWEBENGINE_DISABLE_SANDBOX"), QStringLiteral("1"));
  ASSERT_NO_FATAL_FAILURE(startAndImport(ui, zelk, environment, subscription.url(), false));
  ASSERT_TRUE(ui.waitFor({.name = QStringLiteral("Live node")})) << ui.failure().toStdString();
  const auto test = ui.waitFor({.name = QStringLiteral("Test this subscription"), .role = kButton});
  ASSERT_TRUE(test) << ui.failure().toStdString() << ui.dump().toStdString();
  ui.activate(*test);
  ASSERT_TRUE(pollUntil([&] { return page.requests > 0; }, 120000)) << zelk.log().toStdString();

  // The lookup ends with its browser folder removed.
  EXPECT_TRUE(pollUntil(
      [] {
        return QDir(QDir::tempPath()).entryList({QStringLiteral("zelk-ip-browser-*")}, QDir::Dirs).isEmpty();
      },
      60000));
  EXPECT_TRUE(upstream.requestedTargets().contains(QStringLiteral("ping0.test:443")));

  EXPECT_EQ(zelk.send("shutdownForUpdate"), 1);
  ASSERT_TRUE(zelk.running().waitForFinished(30000)) << zelk.log().toStdString();
}

// The resident memory of a running process, in bytes; 0 once it is gone.
qint64 residentBytes(qint64 pid) {
  QFile status(QStringLiteral("/proc/%1/status").arg(pid));
  if (!status.open(QIODevice::ReadOnly)) return 0;
  static const QRegularExpression rss(QStringLiteral(R"(VmRSS:\s+(\d+) kB)"));
  const QRegularExpressionMatch m = rss.match(QString::fromLatin1(status.readAll()));
  return m.hasMatch() ? m.captured(1).toLongLong() * 1024 : 0;
}

// A subscription whose node names would act as markup if the program read
// them as rich text: a hover over an image of /dev/zero reads it until the
// program dies, a link or image of file: loads a local file. Each is long
// enough to be cut in its row, so a hover shows the whole name as a tooltip.
TEST(NodesPageEndToEnd, HostileNodeNamesShowLiterallyAndHoveringEveryRowKeepsTheProgramAlive) {
  const QString tail = QStringLiteral(" ") + QString(300, QLatin1Char('x'));
  // Each name holds a word that shows however the name is read: the tooltip
  // that carries it is that row's, whatever the hover before it left.
  struct HostileName {
    QString word;
    QString text;
  };
  const HostileName names[] = {
      {QStringLiteral("zero-node"), QStringLiteral("<img src=\"/dev/zero\">zero-node") + tail},
      {QStringLiteral("file-node"), QStringLiteral("<img src=\"file:///etc/hostname\">file-node") + tail},
      {QStringLiteral("link-node"), QStringLiteral("<a href=\"file:///etc/passwd\">link-node</a>") + tail},
      {QStringLiteral("bold-node"), QStringLiteral("<b>bold-node</b>") + tail},
      {QStringLiteral("rtl-node"), QStringLiteral("\u202Ertl-node") + tail},
      {QStringLiteral("long-node"), QStringLiteral("long-node ") + QString(5000, QLatin1Char('W'))},
  };
  QByteArray links;
  int port = 0;
  for (const HostileName& name : names) {
    links +=
        "socks5://127.0.0.1:" + QByteArray::number(++port) + "#" + QUrl::toPercentEncoding(name.text) + "\n";
  }
  test::LocalHttpServer server([links](const test::LocalHttpServer::Request&) {
    return test::LocalHttpServer::response(200, links, "text/plain");
  });
  UiDriver ui;
  ZelkProgram zelk;
  ASSERT_TRUE(ui.ready()) << ui.failure().toStdString();
  // A backstop for a program that starts reading a device into memory: it
  // fails its allocation instead of taking the machine's memory.
  zelk.setLauncher({QStringLiteral("prlimit"), QStringLiteral("--as=8589934592"), QStringLiteral("--")});
  ASSERT_NO_FATAL_FAILURE(
      startAndImport(ui, zelk, ui.programEnvironment(), server.origin() + QStringLiteral("/subscription")));
  const qint64 pid = zelk.running().processId();
  constexpr qint64 kMemoryBound = qint64(1) << 30;
  const auto alive = [&] {
    return zelk.running().state() == QProcess::Running && residentBytes(pid) > 0 &&
           residentBytes(pid) < kMemoryBound;
  };

  for (const HostileName& name : names) {
    SCOPED_TRACE(name.word.toStdString());
    // The row as a screen reader reaches it: a list item named by the node.
    std::optional<ControlInfo> row;
    ASSERT_TRUE(pollUntil([&] {
      for (const ControlInfo& c : ui.tree()) {
        if (c.showing && c.role == QStringLiteral("list item") && c.name.contains(name.word)) row = c;
      }
      return row.has_value();
    })) << ui.dump().toStdString();
    // The last row's tooltip, wide and tall with its long name, can lie over
    // this row: a pointer moved there would rest on the tooltip, not on the
    // list. As a hand would, it leaves the window until the tooltip is gone,
    // then comes to rest over the name, which is cut: the whole name shows.
    ui.x().run(QStringLiteral("xdotool"), {QStringLiteral("mousemove"), QStringLiteral("4"), QStringLiteral("4")});
    ASSERT_TRUE(pollUntil([&] {
      for (const ControlInfo& c : ui.tree()) {
        if (c.role == QStringLiteral("tool tip") && c.showing) return false;
      }
      return true;
    })) << ui.dump().toStdString();
    const QPoint at(row->extents.left() + 120, row->extents.center().y());
    for (const int step : {0, 1}) {
      ui.x().run(QStringLiteral("xdotool"), {QStringLiteral("mousemove"), QString::number(at.x() + step),
                                             QString::number(at.y())});
    }
    std::optional<ControlInfo> tip;
    const bool shown = pollUntil([&] {
      if (!alive()) return true;
      for (const ControlInfo& c : ui.tree()) {
        if (c.role == QStringLiteral("tool tip") && c.showing && c.name.contains(name.word)) tip = c;
      }
      return tip.has_value();
    });
    ASSERT_TRUE(alive()) << "the program died or grew past its bound on a hover; resident bytes "
                         << residentBytes(pid) << "\n"
                         << zelk.errors().toStdString();
    ASSERT_TRUE(shown && tip) << ui.dump().toStdString();
    EXPECT_TRUE(tip->name.startsWith(name.text.left(200)))
        << "the tooltip reads " << tip->name.left(200).toStdString();
  }
  EXPECT_TRUE(alive());

  EXPECT_EQ(zelk.send("shutdownForUpdate"), 1);
  ASSERT_TRUE(zelk.running().waitForFinished(30000)) << zelk.log().toStdString();
}

// Presses the entry `entry` of the "Add node" menu, opened as a screen
// reader opens it: through the menu button's action.
void chooseFromAddMenu(UiDriver& ui, const QString& entry) {
  const auto add = ui.waitFor({.name = QStringLiteral("Add node"), .role = QStringLiteral("button menu")});
  ASSERT_TRUE(add) << ui.failure().toStdString() << ui.dump().toStdString();
  ASSERT_TRUE(ui.act(*add, QStringLiteral("ShowMenu"))) << ui.failure().toStdString();
  const auto item = ui.waitFor({.name = entry, .role = QStringLiteral("menu item")});
  ASSERT_TRUE(item) << entry.toStdString() << " is not in the menu\n" << ui.dump().toStdString();
  ASSERT_TRUE(ui.activate(*item)) << ui.failure().toStdString();
}

// A PNG of a QR code carrying `text`, written to `path`, as a phone's
// screenshot of a shared node would be.
bool writeQrImage(const QString& text, const QString& path) {
  QRcode* code = QRcode_encodeString(text.toUtf8().constData(), 0, QR_ECLEVEL_M, QR_MODE_8, 1);
  if (code == nullptr) return false;
  constexpr int kScale = 8;
  constexpr int kQuiet = 4;
  const int side = (code->width + 2 * kQuiet) * kScale;
  QImage image(side, side, QImage::Format_RGB32);
  image.fill(Qt::white);
  for (int y = 0; y < code->width; ++y) {
    for (int x = 0; x < code->width; ++x) {
      if ((code->data[y * code->width + x] & 1) == 0) continue;
      for (int dy = 0; dy < kScale; ++dy)
        for (int dx = 0; dx < kScale; ++dx)
          image.setPixel((x + kQuiet) * kScale + dx, (y + kQuiet) * kScale + dy, qRgb(0, 0, 0));
    }
  }
  QRcode_free(code);
  return image.save(path, "PNG");
}

// The three ways the "Add node" menu adds a node, each ending in a listed
// row: pasted share links, the parameters typed by hand, and a QR image
// picked through the file dialog.
TEST(NodesPageEndToEnd, TheAddMenuAddsNodesFromLinksByHandAndFromAQrImage) {
  QTemporaryDir folder;
  ASSERT_TRUE(folder.isValid());
  const QString qrFile = folder.filePath(QStringLiteral("shared-node.png"));
  ASSERT_TRUE(writeQrImage(QStringLiteral("socks5://127.0.0.1:1082#Pictured%20node"), qrFile));
  UiDriver ui;
  ZelkProgram zelk;
  ASSERT_NO_FATAL_FAILURE(startAttached(zelk, ui));
  ASSERT_TRUE(ui.declineFirstUseOffer()) << ui.failure().toStdString() << ui.dump().toStdString();
  const auto entry = ui.waitFor({.name = QStringLiteral("Nodes"), .role = kButton});
  ASSERT_TRUE(entry) << ui.failure().toStdString();
  ui.activate(*entry);
  const auto rowShown = [&](const QString& name) {
    return pollUntil([&] { return nodeRow(ui, name).has_value(); }, 30000);
  };

  // Share links pasted into the import dialog.
  ASSERT_NO_FATAL_FAILURE(chooseFromAddMenu(ui, QStringLiteral("Import links")));
  const auto links =
      ui.waitFor({.name = QStringLiteral("Proxy links (one per line)"), .role = QStringLiteral("text")});
  ASSERT_TRUE(links) << ui.failure().toStdString() << ui.dump().toStdString();
  ASSERT_TRUE(ui.type(*links, QStringLiteral("socks5://127.0.0.1:1080#Linked%20node")));
  const auto importLinks = ui.waitFor({.name = QStringLiteral("Import links"), .role = kButton});
  ASSERT_TRUE(importLinks) << ui.failure().toStdString() << ui.dump().toStdString();
  ASSERT_TRUE(pollUntil([&] { return ui.info(*importLinks).enabled; })) << ui.dump().toStdString();
  ASSERT_TRUE(ui.activate(*importLinks));
  ASSERT_TRUE(rowShown(QStringLiteral("Linked node"))) << ui.dump().toStdString();

  // A SOCKS5 node typed field by field (an English label is its key, and
  // "*" marks a required field).
  ASSERT_NO_FATAL_FAILURE(chooseFromAddMenu(ui, QStringLiteral("SOCKS5")));
  for (const auto& [field, value] :
       {std::pair{QStringLiteral("name · name *"), QStringLiteral("Typed node")},
        std::pair{QStringLiteral("server · server *"), QStringLiteral("127.0.0.1")},
        std::pair{QStringLiteral("port · port *"), QStringLiteral("1081")}}) {
    const auto edit = ui.waitFor({.name = field, .role = QStringLiteral("text")});
    ASSERT_TRUE(edit) << field.toStdString() << "\n" << ui.dump().toStdString();
    ASSERT_TRUE(ui.click(*edit));
    ui.key({QStringLiteral("ctrl+a")});
    ui.x().type(value);
  }
  const auto save = ui.waitFor({.name = QStringLiteral("Save"), .role = kButton});
  ASSERT_TRUE(save) << ui.dump().toStdString();
  ASSERT_TRUE(ui.activate(*save));
  ASSERT_TRUE(rowShown(QStringLiteral("Typed node"))) << ui.dump().toStdString();

  // A QR image picked through the file dialog lands in the import dialog.
  ASSERT_NO_FATAL_FAILURE(chooseFromAddMenu(ui, QStringLiteral("Add from QR image")));
  ASSERT_NO_FATAL_FAILURE(chooseFile(ui, qrFile));
  const auto importPictured = ui.waitFor({.name = QStringLiteral("Import links"), .role = kButton}, 30000);
  ASSERT_TRUE(importPictured) << ui.failure().toStdString() << ui.dump().toStdString();
  ASSERT_TRUE(pollUntil([&] { return ui.info(*importPictured).enabled; })) << ui.dump().toStdString();
  ASSERT_TRUE(ui.activate(*importPictured));
  ASSERT_TRUE(rowShown(QStringLiteral("Pictured node"))) << ui.dump().toStdString();
  EXPECT_TRUE(nodeRow(ui, QStringLiteral("Linked node")) && nodeRow(ui, QStringLiteral("Typed node")));

  EXPECT_EQ(zelk.send("shutdownForUpdate"), 1);
  ASSERT_TRUE(zelk.running().waitForFinished(30000)) << zelk.log().toStdString();
}

}  // namespace
}  // namespace zelk::e2e
