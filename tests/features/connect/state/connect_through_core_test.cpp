// The controller over the real supervisor and our own core program: a node
// that is a SOCKS5 upstream of the test's own carries a request for a name
// only that upstream resolves.

#include <csignal>

#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QTemporaryDir>

#include "features/connect/state/bridge_connection_core.h"
#include "tests/core/api/local_http_server.h"
#include "tests/features/connect/support/controller_rig.h"
#include "tests/support/free_port.h"
#include "tests/tools/core/test_peers.h"

namespace zelk {
namespace {

using test::ControllerRig;

bool processAlive(qint64 pid) { return pid > 0 && ::kill(pid_t(pid), 0) == 0; }

// GET through the mixed port as an HTTP proxy; the body, or the error text.
QString fetchThrough(int mixedPort, const QString& url) {
  QNetworkAccessManager client;
  client.setProxy(QNetworkProxy(QNetworkProxy::HttpProxy, QStringLiteral("127.0.0.1"), quint16(mixedPort)));
  QNetworkReply* reply = client.get(QNetworkRequest(QUrl(url)));
  test::waitUntil([reply] { return reply->isFinished(); }, 20000);
  const QString body =
      reply->error() == QNetworkReply::NoError ? QString::fromUtf8(reply->readAll()) : reply->errorString();
  reply->deleteLater();
  return body;
}

TEST(ConnectThroughCoreTest, ANodeCarriesTrafficUntilDisconnected) {
  qputenv("TARNO_MIHOMO_PATH", QByteArray(ZELK_TEST_CORE));
  QTemporaryDir data;
  test::HttpTestServer origin;
  test::UpstreamProxy upstream(test::UpstreamProxy::Kind::Socks5);
  test::LocalHttpServer probe{[](const auto&) { return test::LocalHttpServer::response(204, {}, {}); }};

  ControllerRig rig;
  const int apiPort = test::freePort();
  const int mixedPort = test::freePort();
  test::settle(rig.box->put("mihomo_api_port", apiPort));
  test::settle(rig.box->put("mihomo_mixed_port", mixedPort));
  const QString secret = QStringLiteral("through-core-secret");
  MihomoControllerApi api(apiPort, secret);
  MihomoBridge::Dependencies deps;
  deps.api = &api;
  deps.killSwitch = [] { return false; };
  deps.log = [](LogLevel, const QString&, const QString&) {};
  deps.disableSystemProxy = [&rig]() -> QCoro::Task<> {
    auto done = rig.systemProxy.disable();
    co_await done;
  };
  deps.runtime.dataFolder = data.filePath(QStringLiteral("mihomo"));
  deps.runtime.shippedDataRoots = {data.filePath(QStringLiteral("none"))};
  deps.probeUrl = probe.origin() + QStringLiteral("/generate_204");
  MihomoBridge bridge(std::move(deps));
  BridgeConnectionCore core(bridge);
  rig.realCore = &core;
  rig.controllerClock = &Clock::system();

  Node node = test::makeNode(1);
  node.server = QStringLiteral("127.0.0.1");
  node.port = upstream.listenPort();
  node.link = QStringLiteral("socks5://127.0.0.1:%1#upstream").arg(upstream.listenPort());
  rig.nodes.setNodes({node});
  rig.nodes.nodeId.set(1);
  rig.controllerSecret = secret;
  auto& controller = rig.make();

  ASSERT_EQ(rig.outcome(controller.connect()), QString());
  EXPECT_EQ(bridge.state().value().status, MihomoStatus::connected);
  EXPECT_EQ(rig.systemProxy.calls, QStringList{QStringLiteral("enable 127.0.0.1:%1").arg(mixedPort)});
  const auto pid = bridge.runtime().processId();
  ASSERT_TRUE(pid && processAlive(*pid));

  const QString url =
      QStringLiteral("http://%1:%2/hello").arg(QLatin1String(test::kProbeHost)).arg(origin.listenPort());
  EXPECT_EQ(fetchThrough(mixedPort, url), QStringLiteral("hello"));
  EXPECT_TRUE(upstream.requestedTargets().contains(
      QStringLiteral("%1:%2").arg(QLatin1String(test::kProbeHost)).arg(origin.listenPort())));
  EXPECT_EQ(rig.outlet->activeProxyNodeIds().value().size(), 1u);

  ASSERT_EQ(rig.outcome(controller.disconnect()), QString());
  EXPECT_EQ(bridge.state().value().status, MihomoStatus::disconnected);
  EXPECT_FALSE(processAlive(*pid)) << "no core survives the disconnect";
  EXPECT_EQ(rig.systemProxy.calls.back(), QStringLiteral("disable"));
  SharedResult<> disposing = SharedResult<>::run(bridge.dispose());
  test::settle(disposing);
  qunsetenv("TARNO_MIHOMO_PATH");
}

}  // namespace
}  // namespace zelk
