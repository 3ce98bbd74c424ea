// The real program on a real X server when a connection fails: a core that
// refuses its document, and a node whose upstream goes away while connected.
// What the user reads is found over the accessibility bus, as a screen reader
// would: the notice, then the status card's reason after the notice is gone.
#include <algorithm>
#include <optional>

#include <QDir>
#include <QFileInfo>
#include <QTemporaryFile>
#include <QUrl>

#include <gtest/gtest.h>

#include "core/base/clock.h"
#include "core/base/iso_time.h"
#include "core/storage/box_value.h"
#include "features/nodes/models/node.h"
#include "features/nodes/models/node_probe_url.h"
#include "tests/e2e/box_seed.h"
#include "tests/e2e/core_controller.h"
#include "tests/e2e/ui_driver.h"
#include "tests/e2e/upstream_node.h"
#include "tests/e2e/x_server.h"
#include "tests/e2e/zelk_program.h"
#include "tests/support/free_port.h"
#include "tests/support/test_env.h"
#include "tests/tools/core/test_peers.h"

namespace zelk::e2e {
namespace {

using role::kButton;

// One node, selected; the desktop's proxy left alone.
void seedNode(const Node& node, int mixedPort) {
  ASSERT_NO_FATAL_FAILURE(seedBox(QStringLiteral("nodes_cache"),
                                  {{"nodes", BoxValue(BoxList{BoxValue::fromJson(node.toJson())})}}));
  ASSERT_NO_FATAL_FAILURE(
      seedBox(QStringLiteral("settings"), {{"last_node_id", BoxValue(std::int64_t(node.id))},
                                           {"system_proxy_enabled", BoxValue(false)},
                                           {"mihomo_mixed_port", BoxValue(std::int64_t(mixedPort))}}));
}

// The shown controls whose name or description starts with `text`.
int shownWith(UiDriver& ui, const QString& text) {
  int count = 0;
  for (const ControlInfo& info : ui.tree()) {
    if (info.showing && (info.name.startsWith(text) || info.description.startsWith(text))) ++count;
  }
  return count;
}

// The notice bar, while it shows a text starting with `text` (it is named
// "notice" and says its text as its description).
bool noticeWith(UiDriver& ui, const QString& text) {
  for (const ControlInfo& info : ui.tree()) {
    if (info.showing && info.name == QLatin1String("notice") && info.description.startsWith(text)) return true;
  }
  return false;
}

bool shownNamed(UiDriver& ui, const QString& name) {
  for (const ControlInfo& info : ui.tree()) {
    if (info.showing && info.name == name) return true;
  }
  return false;
}

// The state letter of a process, or nothing once it is gone.
std::optional<char> processState(const QString& pid) {
  QFile stat(QStringLiteral("/proc/") + pid + QStringLiteral("/stat"));
  if (!stat.open(QIODevice::ReadOnly)) return std::nullopt;
  const QByteArray text = stat.readAll();
  const QByteArray rest = text.mid(text.lastIndexOf(')') + 2);
  if (rest.isEmpty()) return std::nullopt;
  return rest.at(0);
}

// Live copies of the core that `parent` started (a zombie is gone already).
QStringList coreChildPids(qint64 parent) { return liveChildren(parent, QStringLiteral(ZELK_TEST_CORE)); }

int coreChildren(qint64 parent) { return int(coreChildPids(parent).size()); }

// The hero's progress button of a subscription run whose label starts with `phase`.
std::optional<Control> runButton(UiDriver& ui, const QString& phase) {
  for (const ControlInfo& info : ui.tree()) {
    if (info.showing && info.role == kButton && info.name.startsWith(phase + QLatin1Char(' ')))
      return info.control;
  }
  return std::nullopt;
}

class FailuresEndToEnd : public ::testing::Test {
 protected:
  // Starts the program with our core and presses Connect.
  void startAndConnect(const QMap<QString, QString>& extra) {
    ASSERT_TRUE(ui.ready()) << ui.failure().toStdString();
    QMap<QString, QString> environment = ui.programEnvironment();
    environment.insert(QStringLiteral("TARNO_MIHOMO_PATH"), QStringLiteral(ZELK_TEST_CORE));
    for (auto it = extra.cbegin(); it != extra.cend(); ++it) environment.insert(it.key(), it.value());
    zelk.start({}, environment);
    ASSERT_TRUE(zelk.waitUntilListening()) << zelk.errors().toStdString();
    ASSERT_TRUE(ui.attach(zelk.running())) << ui.failure().toStdString() << zelk.errors().toStdString();
    const auto connect = ui.waitFor({.name = QStringLiteral("Connect"), .role = kButton}, 30000);
    ASSERT_TRUE(connect) << ui.failure().toStdString() << ui.dump().toStdString();
    ASSERT_TRUE(ui.activate(*connect));
  }

  UiDriver ui;
  ZelkProgram zelk;
};

// Our core refuses a document with a proxy at "fail.invalid": the user reads
// why in their language, first in a notice, then on the status card once the
// notice is gone; never a class name.
TEST_F(FailuresEndToEnd, ARefusedDocumentLeavesItsReasonOnTheCard) {
  Node node = upstreamNode(quint16(test::freePort()), QStringLiteral("Refused node"));
  node.server = QStringLiteral("fail.invalid");
  node.link = QStringLiteral("socks5://fail.invalid:%1#refused").arg(node.port);
  ASSERT_NO_FATAL_FAILURE(seedNode(node, test::freePort()));
  ASSERT_NO_FATAL_FAILURE(
      startAndConnect({{QStringLiteral("ZELK_STANDIN_FAULTS"), QStringLiteral("fatal-fail-invalid")}}));

  const QString reason = QStringLiteral("The proxy core rejected the connection settings: ");
  // The notice itself: the card and the dashboard may say it a moment before.
  ASSERT_TRUE(pollUntil([&] { return noticeWith(ui, reason); }, 60000))
      << ui.dump().toStdString() << zelk.log().toStdString();
  EXPECT_EQ(shownWith(ui, QStringLiteral("MihomoException")), 0);
  EXPECT_EQ(shownWith(ui, QStringLiteral("time=")), 0) << "raw core output";
  // The notice fades after a few seconds; the card (and the dashboard's exit
  // row) keep the reason, the card saying what happened in its own words.
  ASSERT_TRUE(pollUntil([&] { return !noticeWith(ui, reason); }, 30000)) << ui.dump().toStdString();
  EXPECT_GE(shownWith(ui, reason), 1) << ui.dump().toStdString();
  EXPECT_TRUE(shownNamed(ui, QStringLiteral("Stopped"))) << ui.dump().toStdString();
  EXPECT_TRUE(ui.waitFor({.name = QStringLiteral("Connect"), .role = kButton}, 30000));
}

// The chosen upstream goes away while connected: within the health monitor's
// period a notice names the node, and the card stops saying "Online".
TEST_F(FailuresEndToEnd, AnUpstreamThatGoesAwayIsNamedAndTheCardLeavesOnline) {
  auto upstream = std::make_unique<test::UpstreamProxy>(test::UpstreamProxy::Kind::Socks5);
  // The core's checks through the node reach a local TLS server answering
  // 204 in place of the probe address.
  const QUrl probe(defaultNodeProbeUrl());
  const test::TestPki pki = test::makeTestPki(probe.host());
  test::HttpTestServer probeOrigin(&pki);
  upstream->redirect(probe.host(), quint16(probe.port(443)), probeOrigin.listenPort());
  QTemporaryFile ca;
  ASSERT_TRUE(ca.open());
  ca.write(pki.caPem);
  ca.flush();
  ASSERT_NO_FATAL_FAILURE(seedNode(upstreamNode(upstream->listenPort()), test::freePort()));
  ASSERT_NO_FATAL_FAILURE(startAndConnect({{QStringLiteral("ZELK_STANDIN_CA"), ca.fileName()}}));
  ASSERT_TRUE(ui.waitFor({.name = QStringLiteral("Disconnect"), .role = kButton}, 60000))
      << ui.failure().toStdString() << zelk.log().toStdString();
  ASSERT_TRUE(pollUntil([&] { return shownNamed(ui, QStringLiteral("Online")); }, 30000))
      << "the node answered its check after connecting" << ui.dump().toStdString();

  upstream.reset();  // nothing listens there any more
  const QString notice = QStringLiteral("Local upstream is not answering");
  ASSERT_TRUE(pollUntil([&] { return shownWith(ui, notice) > 0; }, 45000))
      << ui.dump().toStdString() << zelk.log().toStdString();
  EXPECT_FALSE(shownNamed(ui, QStringLiteral("Online"))) << ui.dump().toStdString();
}

// A subscription whose only node never answers: the run tests it, finds
// nothing to connect through and says which node did not answer.
TEST_F(FailuresEndToEnd, ASubscriptionWhoseOnlyNodeNeverAnswersNamesIt) {
  const int deadPort = test::freePort();  // nothing listens there
  const Node node = upstreamNode(quint16(deadPort), QStringLiteral("Lonely node"));
  const QString url = QStringLiteral("http://127.0.0.1:%1/subscription").arg(test::freePort());
  const nlohmann::ordered_json subscription = {{"id", 1},
                                               {"name", "Lonely"},
                                               {"url", url.toStdString()},
                                               {"node_ids", {1}},
                                               {"updated_at", isoUtc(Clock::system().now()).toStdString()}};
  ASSERT_NO_FATAL_FAILURE(seedBox(QStringLiteral("nodes_cache"),
                                  {{"nodes", BoxValue(BoxList{BoxValue::fromJson(node.toJson())})},
                                   {"subscriptions", BoxValue(BoxList{BoxValue::fromJson(subscription)})}}));
  ASSERT_NO_FATAL_FAILURE(seedBox(QStringLiteral("settings"),
                                  {{"selected_subscription_source", BoxValue(QStringLiteral("1\n") + url)},
                                   {"system_proxy_enabled", BoxValue(false)},
                                   {"mihomo_mixed_port", BoxValue(std::int64_t(test::freePort()))}}));
  ASSERT_NO_FATAL_FAILURE(startAndConnect({}));

  const QString warning =
      QStringLiteral("Lonely node is not answering. Test it again or switch subscriptions.");
  ASSERT_TRUE(pollUntil([&] { return shownWith(ui, warning) > 0; }, 90000))
      << ui.dump().toStdString() << zelk.log().toStdString();
  EXPECT_EQ(shownWith(ui, QStringLiteral("No node in this subscription")), 0);
}

// The user cancels a subscription run while it tests many nodes whose
// upstreams never answer: its probe cores are gone within seconds rather
// than running out their time-outs, the dashboard is idle, and connecting
// again tests at once instead of waiting behind the abandoned test.
TEST_F(FailuresEndToEnd, CancellingASubscriptionTestEndsItsProbeCores) {
  test::SilentServer silent;
  const QString url = QStringLiteral("http://127.0.0.1:%1/subscription").arg(test::freePort());
  BoxList nodes;
  nlohmann::ordered_json ids = nlohmann::ordered_json::array();
  for (int id = 1; id <= 60; ++id) {
    Node node = upstreamNode(quint16(silent.serverPort()), QStringLiteral("Silent %1").arg(id));
    node.id = id;
    node.latencyMs = -1;
    node.link = QStringLiteral("socks5://127.0.0.1:%1#silent%2").arg(silent.serverPort()).arg(id);
    nodes.push_back(BoxValue::fromJson(node.toJson()));
    ids.push_back(id);
  }
  const nlohmann::ordered_json subscription = {{"id", 1},
                                               {"name", "Silent"},
                                               {"url", url.toStdString()},
                                               {"node_ids", ids},
                                               {"updated_at", isoUtc(Clock::system().now()).toStdString()}};
  ASSERT_NO_FATAL_FAILURE(seedBox(
      QStringLiteral("nodes_cache"),
      {{"nodes", BoxValue(nodes)}, {"subscriptions", BoxValue(BoxList{BoxValue::fromJson(subscription)})}}));
  ASSERT_NO_FATAL_FAILURE(seedBox(QStringLiteral("settings"),
                                  {{"selected_subscription_source", BoxValue(QStringLiteral("1\n") + url)},
                                   {"system_proxy_enabled", BoxValue(false)},
                                   {"mihomo_mixed_port", BoxValue(std::int64_t(test::freePort()))}}));
  ASSERT_NO_FATAL_FAILURE(startAndConnect({}));
  const qint64 zelkPid = zelk.running().processId();

  // Its delay tests are in flight through a probe core.
  ASSERT_TRUE(pollUntil([&] { return silent.connections() >= 10 && coreChildren(zelkPid) > 0; }, 60000))
      << ui.dump().toStdString() << zelk.log().toStdString();
  std::optional<Control> testing;
  ASSERT_TRUE(
      pollUntil([&] { return (testing = runButton(ui, QStringLiteral("Testing"))).has_value(); }, 30000))
      << ui.dump().toStdString();
  ASSERT_TRUE(ui.activate(*testing)) << ui.failure().toStdString();

  // Its delay requests would wait 8 s each, ten at a time, for minutes.
  EXPECT_TRUE(pollUntil([&] { return coreChildren(zelkPid) == 0; }, 10000))
      << coreChildren(zelkPid) << " probe cores still run";
  EXPECT_TRUE(ui.waitFor({.name = QStringLiteral("Connect"), .role = kButton}, 30000))
      << ui.dump().toStdString();
  EXPECT_FALSE(runButton(ui, QStringLiteral("Testing")).has_value());

  const auto connect = ui.waitFor({.name = QStringLiteral("Connect"), .role = kButton}, 30000);
  ASSERT_TRUE(connect);
  ASSERT_TRUE(ui.activate(*connect));
  ASSERT_TRUE(pollUntil([&] { return runButton(ui, QStringLiteral("Testing")).has_value(); }, 30000))
      << "the new run tests at once" << ui.dump().toStdString();
  ASSERT_TRUE(pollUntil([&] { return coreChildren(zelkPid) > 0; }, 30000));
  // Cancelled again, the program is left with no probe core behind it.
  std::optional<Control> again;
  ASSERT_TRUE(
      pollUntil([&] { return (again = runButton(ui, QStringLiteral("Testing"))).has_value(); }, 30000));
  ASSERT_TRUE(ui.activate(*again));
  EXPECT_TRUE(pollUntil([&] { return coreChildren(zelkPid) == 0; }, 10000));

  // A program killed while it tests leaves no probe core behind either: the
  // kernel ends them with it, so none keeps its port or keeps testing.
  const auto third = ui.waitFor({.name = QStringLiteral("Connect"), .role = kButton}, 30000);
  ASSERT_TRUE(third);
  ASSERT_TRUE(ui.activate(*third));
  QStringList probes;
  ASSERT_TRUE(pollUntil([&] { return !(probes = coreChildPids(zelkPid)).isEmpty(); }, 30000));
  zelk.running().kill();
  ASSERT_TRUE(zelk.running().waitForFinished(30000));
  EXPECT_TRUE(pollUntil(
      [&] {
        return std::all_of(probes.begin(), probes.end(), [](const QString& pid) {
          const std::optional<char> state = processState(pid);
          return !state || *state == 'Z';
        });
      },
      10000))
      << "probe cores " << probes.join(QLatin1Char(' ')).toStdString() << " outlived the program";
}

}  // namespace
}  // namespace zelk::e2e
