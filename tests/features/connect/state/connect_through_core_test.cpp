// The controller over the real supervisor and our own core program: a node
// that is a SOCKS5 upstream of the test's own carries a request for a name
// only that upstream resolves.

#include <csignal>

#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QTemporaryDir>

#include "core/i18n/app_i18n.h"
#include "features/connect/state/bridge_connection_core.h"
#include "tests/core/api/local_http_server.h"
#include "tests/features/connect/support/controller_rig.h"
#include "tests/support/free_port.h"
#include "tests/tools/core/test_peers.h"

namespace zelk {
namespace {

using test::ControllerRig;
using Json = nlohmann::ordered_json;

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

// The controller over the real supervisor and our core, on ports of its own.
struct ThroughCore {
  QTemporaryDir data;
  test::LocalHttpServer probe{[](const auto&) { return test::LocalHttpServer::response(204, {}, {}); }};
  ControllerRig rig;
  const int apiPort = test::freePort();
  const int mixedPort = test::freePort();
  const QString secret = QStringLiteral("through-core-secret");
  MihomoControllerApi api{apiPort, secret};
  std::unique_ptr<MihomoBridge> bridge;
  std::unique_ptr<BridgeConnectionCore> core;

  // `rightMissing`: the kernel's word on whether a started core holds the
  // network right (a reason when not); unset, never asked.
  explicit ThroughCore(std::function<QString(qint64 pid)> rightMissing = {}) {
    qputenv("TARNO_MIHOMO_PATH", QByteArray(ZELK_TEST_CORE));
    test::settle(rig.box->put("mihomo_api_port", apiPort));
    test::settle(rig.box->put("mihomo_mixed_port", mixedPort));
    MihomoBridge::Dependencies deps;
    deps.api = &api;
    deps.killSwitch = [] { return false; };
    deps.log = [](LogLevel, const QString&, const QString&) {};
    deps.disableSystemProxy = [this]() -> QCoro::Task<> {
      auto done = rig.systemProxy.disable();
      co_await done;
    };
    deps.runtime.dataFolder = data.filePath(QStringLiteral("mihomo"));
    deps.runtime.shippedDataRoots = {data.filePath(QStringLiteral("none"))};
    deps.runtime.rightMissing = std::move(rightMissing);
    deps.probeUrl = [url = probe.origin() + QStringLiteral("/generate_204")] { return url; };
    bridge = std::make_unique<MihomoBridge>(std::move(deps));
    core = std::make_unique<BridgeConnectionCore>(*bridge);
    rig.realCore = core.get();
    rig.controllerClock = &Clock::system();
    rig.controllerSecret = secret;
  }
  ~ThroughCore() {
    SharedResult<> disposing = SharedResult<>::run(bridge->dispose());
    test::settle(disposing);
    qunsetenv("TARNO_MIHOMO_PATH");
  }
  // The names the running core lists under /proxies.
  QStringList coreProxies() {
    SharedResult<Json> asking = SharedResult<Json>::run(bridge->getProxies());
    test::settle(asking);
    QStringList names;
    for (const auto& [name, entry] : asking.get().items()) names << QString::fromStdString(name);
    return names;
  }
  // The rule lines of the document the running core read last.
  QStringList coreRules() {
    QFile file(*bridge->runtime().configPath());
    if (!file.open(QIODevice::ReadOnly)) return {};
    const Json document = Json::parse(file.readAll().toStdString());
    QStringList lines;
    for (const Json& line : document["rules"]) lines << QString::fromStdString(line.get<std::string>());
    return lines;
  }
};

TEST(ConnectThroughCoreTest, ANodeCarriesTrafficUntilDisconnected) {
  ThroughCore through;
  ControllerRig& rig = through.rig;
  MihomoBridge& bridge = *through.bridge;
  const int mixedPort = through.mixedPort;
  test::HttpTestServer origin;
  test::UpstreamProxy upstream(test::UpstreamProxy::Kind::Socks5);

  Node node = test::makeNode(1);
  node.server = QStringLiteral("127.0.0.1");
  node.port = upstream.listenPort();
  node.link = QStringLiteral("socks5://127.0.0.1:%1#upstream").arg(upstream.listenPort());
  rig.nodes.setNodes({node});
  rig.nodes.nodeId.set(1);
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
}

// TUN on, the core's right granted as far as the program can tell (the
// copy), and the kernel says the running core lacks it: the connection fails
// with that reason, the core does not stay, and nothing says TUN is on or
// points the system proxy at it.
TEST(ConnectThroughCoreTest, ACoreWithoutTheNetworkRightLeavesTheConnectionDown) {
  AppI18n::setActiveLanguage(QStringLiteral("en"));
  const QString reason = QStringLiteral("The proxy core runs without the network-administration right");
  QList<qint64> asked;
  ThroughCore through([&](qint64 pid) {
    asked << pid;
    return reason;
  });
  ControllerRig& rig = through.rig;
  MihomoBridge& bridge = *through.bridge;
  rig.nodes.setNodes({test::makeNode(1)});
  rig.nodes.nodeId.set(1);
  test::settle(rig.storage->setTunEnabled(true));
  auto& controller = rig.make();

  const QString outcome = rig.outcome(controller.connect());
  EXPECT_TRUE(outcome.contains(reason)) << outcome.toStdString();
  ASSERT_EQ(asked.size(), 1);
  EXPECT_FALSE(processAlive(asked.front()));
  const MihomoState state = bridge.state().value();
  EXPECT_EQ(state.status, MihomoStatus::error);
  EXPECT_FALSE(state.tunEnabled);
  for (const QString& call : rig.systemProxy.calls) EXPECT_FALSE(call.startsWith(QStringLiteral("enable")));
}

// The document of a connection holds only the nodes its outlet and its
// per-application rules need. A node picked as a rule's target while
// connected must join the running core with the rule: the core refuses a
// rule aimed at a proxy it does not have, and a rule left out would send the
// application elsewhere until the next connect.
TEST(ConnectThroughCoreTest, ARuleTargetPickedWhileConnectedJoinsTheRunningCore) {
  ThroughCore through;
  ControllerRig& rig = through.rig;
  MihomoBridge& bridge = *through.bridge;
  rig.nodes.setNodes({test::makeNode(1), test::makeNode(2)});
  rig.nodes.nodeId.set(1);
  rig.processRouting = true;
  const auto rule = [](const char* app, process_rules::RuleAction action, std::optional<QString> target) {
    return ProcessRule(QString(), RuleMatchType::processName, QString::fromLatin1(app), action,
                       std::move(target), std::nullopt, std::nullopt, true,
                       QStringLiteral("rule-") + QLatin1String(app));
  };
  // A rule aimed at a node deleted since never fails the connect: it stays out.
  const ProcessRule gone = rule("old-app", process_rules::RuleAction::proxy, QStringLiteral("Gone"));
  rig.processRules = {rule("curl", process_rules::RuleAction::direct, std::nullopt), gone};
  auto& controller = rig.make();
  ASSERT_EQ(rig.outcome(controller.connect()), QString());
  const auto pid = bridge.runtime().processId();
  ASSERT_TRUE(pid);
  ASSERT_FALSE(through.coreProxies().contains(QStringLiteral("n2")));
  EXPECT_TRUE(through.coreRules().contains(QStringLiteral("PROCESS-NAME,curl,DIRECT")));
  EXPECT_FALSE(through.coreRules().contains(gone.toMihomoLine()));

  rig.processRules = {rule("curl", process_rules::RuleAction::proxy, QStringLiteral("n2")), gone};
  EXPECT_EQ(rig.outcome(controller.updateProcessRules(
                {rig.processRules[0].toMihomoLine(), rig.processRules[1].toMihomoLine()})),
            QString());

  EXPECT_EQ(bridge.state().value().status, MihomoStatus::connected);
  EXPECT_EQ(bridge.runtime().processId(), pid) << "a reload, not a restart";
  EXPECT_TRUE(through.coreProxies().contains(QStringLiteral("n2")))
      << through.coreProxies().join(u' ').toStdString();
  EXPECT_TRUE(through.coreRules().contains(QStringLiteral("PROCESS-NAME,curl,n2")))
      << through.coreRules().join(u' ').toStdString();
  EXPECT_FALSE(through.coreRules().contains(gone.toMihomoLine()));
  EXPECT_EQ(rig.outlet->activeProxyNodeIds().value().size(), 2u);
  ASSERT_EQ(rig.outcome(controller.disconnect()), QString());
}

}  // namespace
}  // namespace zelk
