// Connecting on machines as they come: another program on the controller's
// usual port, and a desktop whose system proxy the program cannot set.
#include <QProcess>
#include <QTcpServer>

#include <gtest/gtest.h>

#include "core/storage/box_value.h"
#include "tests/e2e/box_seed.h"
#include "tests/e2e/ui_driver.h"
#include "tests/e2e/upstream_node.h"
#include "tests/e2e/zelk_program.h"
#include "tests/support/free_port.h"
#include "tests/tools/core/test_peers.h"

namespace zelk::e2e {
namespace {

using role::kButton;

// The upstream chosen as the node, the given settings beside it.
void seedUpstreamNode(quint16 upstreamPort, std::vector<std::pair<BoxKey, BoxValue>> settings) {
  const Node node = upstreamNode(upstreamPort, QStringLiteral("upstream"));
  ASSERT_NO_FATAL_FAILURE(seedBox(QStringLiteral("nodes_cache"),
                                  {{"nodes", BoxValue(BoxList{BoxValue::fromJson(node.toJson())})}}));
  settings.emplace_back("last_node_id", BoxValue(std::int64_t(1)));
  ASSERT_NO_FATAL_FAILURE(seedBox(QStringLiteral("settings"), std::move(settings)));
}

// What the desktop's own proxy settings hold, as gsettings prints them (the
// keyfile store under the test's config folder).
QString desktopProxyMode() {
  QProcess p;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert(QStringLiteral("GSETTINGS_BACKEND"), QStringLiteral("keyfile"));
  p.setProcessEnvironment(env);
  p.start(QStringLiteral("gsettings"),
          {QStringLiteral("get"), QStringLiteral("org.gnome.system.proxy"), QStringLiteral("mode")});
  p.waitForFinished(10000);
  return QString::fromUtf8(p.readAllStandardOutput()).trimmed();
}

// The controller's usual port (9090, which other proxy clients listen on too)
// is held by another program: the connect still works, on a port of its own,
// and traffic leaves through the chosen upstream.
TEST(DesktopConnect, AnotherListenerOnTheControllersPortDoesNotStopTheConnect) {
  QTcpServer other;
  // Held here, or by another program of this machine already: busy either way.
  other.listen(QHostAddress::LocalHost, 9090);
  QTcpServer probe;
  ASSERT_FALSE(probe.listen(QHostAddress::LocalHost, 9090)) << "port 9090 should be taken";

  test::HttpTestServer origin;
  test::UpstreamProxy upstream{test::UpstreamProxy::Kind::Socks5};
  const int mixedPort = test::freePort();
  ASSERT_NO_FATAL_FAILURE(
      seedUpstreamNode(upstream.listenPort(), {{"mihomo_api_port", BoxValue(std::int64_t(9090))},
                                               {"mihomo_mixed_port", BoxValue(std::int64_t(mixedPort))},
                                               {"system_proxy_enabled", BoxValue(false)},
                                               {"auto_connect_on_start", BoxValue(true)}}));
  ZelkProgram zelk;
  zelk.start({}, {{QStringLiteral("TARNO_MIHOMO_PATH"), QStringLiteral(ZELK_TEST_CORE)}});
  ASSERT_TRUE(zelk.waitForLog(QStringLiteral("connecting -> connected"), 60000))
      << zelk.log().toStdString() << zelk.errors().toStdString();
  EXPECT_FALSE(zelk.log().contains(QStringLiteral("already in use"))) << zelk.log().toStdString();

  const QString url =
      QStringLiteral("http://%1:%2/hello").arg(QLatin1String(test::kProbeHost)).arg(origin.listenPort());
  EXPECT_EQ(fetchThrough(mixedPort, url), QStringLiteral("hello"));
  EXPECT_TRUE(upstream.requestedTargets().contains(
      QStringLiteral("%1:%2").arg(QLatin1String(test::kProbeHost)).arg(origin.listenPort())));

  EXPECT_EQ(zelk.send("shutdownForUpdate"), 1);
  ASSERT_TRUE(zelk.running().waitForFinished(30000)) << zelk.log().toStdString();
  EXPECT_EQ(zelk.running().exitCode(), 0) << zelk.errors().toStdString();
}

// XFCE reads no system proxy the program could set (GNOME's schema may be
// installed all the same): the connection runs with the local proxy, a notice
// says so once, and the switch is unavailable with that reason.
TEST(DesktopConnect, ADesktopWithoutASystemProxyConnectsWithTheLocalProxy) {
  test::HttpTestServer origin;
  test::UpstreamProxy upstream{test::UpstreamProxy::Kind::Socks5};
  const int mixedPort = test::freePort();
  ASSERT_NO_FATAL_FAILURE(
      seedUpstreamNode(upstream.listenPort(), {{"mihomo_mixed_port", BoxValue(std::int64_t(mixedPort))}}));
  const QString modeBefore = desktopProxyMode();

  UiDriver ui;
  ZelkProgram zelk;
  ASSERT_TRUE(ui.ready()) << ui.failure().toStdString();
  QMap<QString, QString> environment = ui.programEnvironment();
  environment.insert(QStringLiteral("TARNO_MIHOMO_PATH"), QStringLiteral(ZELK_TEST_CORE));
  environment.insert(QStringLiteral("XDG_CURRENT_DESKTOP"), QStringLiteral("XFCE"));
  zelk.start({}, environment);
  ASSERT_TRUE(zelk.waitUntilListening()) << zelk.errors().toStdString();
  ASSERT_TRUE(ui.attach(zelk.running())) << ui.failure().toStdString() << zelk.errors().toStdString();

  const QString reason = QStringLiteral(
      "The system proxy cannot be set on this desktop: set apps to use the local proxy address shown on "
      "Home");
  const auto toggle =
      ui.waitFor({.name = QStringLiteral("Enable system proxy"), .role = role::kCheckBox}, 30000);
  ASSERT_TRUE(toggle) << ui.failure().toStdString() << ui.dump().toStdString();
  EXPECT_EQ(ui.info(*toggle).description, reason);
  EXPECT_FALSE(ui.info(*toggle).checked);

  const auto connect = ui.waitFor({.name = QStringLiteral("Connect"), .role = kButton}, 30000);
  ASSERT_TRUE(connect) << ui.failure().toStdString() << ui.dump().toStdString();
  ASSERT_TRUE(ui.activate(*connect));
  const QString notice = reason + QStringLiteral(" (127.0.0.1:%1)").arg(mixedPort);
  EXPECT_TRUE(ui.waitFor({.name = notice}, 60000)) << ui.failure().toStdString() << zelk.log().toStdString();
  ASSERT_TRUE(ui.waitFor({.name = QStringLiteral("Disconnect"), .role = kButton}, 60000))
      << ui.failure().toStdString() << zelk.log().toStdString();

  const QString url =
      QStringLiteral("http://%1:%2/hello").arg(QLatin1String(test::kProbeHost)).arg(origin.listenPort());
  EXPECT_EQ(fetchThrough(mixedPort, url), QStringLiteral("hello"));
  EXPECT_EQ(desktopProxyMode(), modeBefore)
      << "GNOME's keys, which this desktop does not read, stay untouched";

  EXPECT_EQ(zelk.send("shutdownForUpdate"), 1);
  ASSERT_TRUE(zelk.running().waitForFinished(30000)) << zelk.log().toStdString();
}

}  // namespace
}  // namespace zelk::e2e
