// The routing screens of the real program while it is connected through our
// core program to a local SOCKS5 upstream: what the user changes reaches the
// running core, read back from the core's own controller (GET /rules).
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonObject>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "core/storage/box_value.h"
#include "tests/e2e/box_seed.h"
#include "tests/e2e/core_controller.h"
#include "tests/e2e/our_core_start.h"
#include "tests/e2e/ui_driver.h"
#include "tests/e2e/upstream_node.h"
#include "tests/e2e/zelk_program.h"
#include "tests/support/free_port.h"
#include "tests/support/test_env.h"
#include "tests/tools/core/core_process.h"
#include "tests/tools/core/test_peers.h"

namespace zelk::e2e {
namespace {

using test::Json;

using role::kButton;
using role::kCheckBox;

// The command line of the running core that `parent` started; empty while
// none runs.
QList<QByteArray> coreCommandLine(qint64 parent, qint64* pid = nullptr) {
  return childCommandLine(parent, QStringLiteral(ZELK_TEST_CORE), pid);
}

// What the running core answers to GET /rules; an empty array while no core
// answers.
Json coreRules(qint64 parent) {
  RunningCore core;
  if (!core.find(parent, QStringLiteral(ZELK_TEST_CORE))) return Json::array();
  const Json body = Json::parse(core.get(QStringLiteral("/rules")).toJson().toStdString(), nullptr, false);
  return body.is_object() && body.contains("rules") ? body["rules"] : Json::array();
}

// The names the running core lists under GET /proxies; empty while no core
// answers.
QStringList coreProxies(qint64 parent) {
  RunningCore core;
  if (!core.find(parent, QStringLiteral(ZELK_TEST_CORE))) return {};
  return core.get(QStringLiteral("/proxies")).object().value(QStringLiteral("proxies")).toObject().keys();
}

// An empty `type` matches any type.
bool holdsRule(const Json& rules, const std::string& type, const std::string& payload,
               const std::string& proxy) {
  for (const Json& rule : rules) {
    if ((type.empty() || rule.value("type", "") == type) && rule.value("payload", "") == payload &&
        rule.value("proxy", "") == proxy)
      return true;
  }
  return false;
}

// A user who chose the upstream as their node and connects at every start,
// with the desktop's proxy left alone and ports of the test's own.
class RoutingWhileConnected : public ::testing::Test {
 protected:
  void SetUp() override {
    const Node node = upstreamNode(upstream.listenPort());
    ASSERT_NO_FATAL_FAILURE(seedBox(QStringLiteral("nodes_cache"),
                                    {{"nodes", BoxValue(BoxList{BoxValue::fromJson(node.toJson())})}}));
    ASSERT_NO_FATAL_FAILURE(
        seedBox(QStringLiteral("settings"), {{"mihomo_api_port", BoxValue(std::int64_t(test::freePort()))},
                                             {"mihomo_mixed_port", BoxValue(std::int64_t(test::freePort()))},
                                             {"last_node_id", BoxValue(std::int64_t(1))},
                                             {"system_proxy_enabled", BoxValue(false)},
                                             {"auto_connect_on_start", BoxValue(true)}}));
    // One stored per-application rule, so that the master switch can be used.
    const Json rule = {{"id", "5d8e3f7a-0c1b-4e2d-9a6f-1b2c3d4e5f60"},
                       {"app_name", "Seeded app"},
                       {"match_type", "process_name"},
                       {"match_value", "seeded-app"},
                       {"action", "direct"},
                       {"enabled", true},
                       {"order", 0}};
    ASSERT_NO_FATAL_FAILURE(
        seedBox(QStringLiteral("process_rules"), {{"rules", BoxValue(BoxList{BoxValue::fromJson(rule)})}}));
  }

  void startConnected() {
    ASSERT_NO_FATAL_FAILURE(startOnOurCore(zelk, ui));
    ASSERT_TRUE(zelk.waitForLog(QStringLiteral("connecting -> connected"), 60000))
        << zelk.log().toStdString() << zelk.errors().toStdString();
    ASSERT_TRUE(pollUntil([&] { return !coreRules(pid()).empty(); })) << "the core answers GET /rules";
  }

  qint64 pid() { return zelk.running().processId(); }
  int logCount(const QString& text) const { return int(zelk.log().count(text)); }
  int restarts() const { return logCount(QStringLiteral("Configuration restart requested")); }
  int connects() const { return logCount(QStringLiteral("connecting -> connected")); }

  // After one more restart has connected again, the new core's rules hold
  // (or no longer hold) the rule; the core restarted exactly once.
  void expectOneRestartTo(int restartsBefore, int connectsBefore,
                          const std::function<bool(const Json&)>& rules) {
    ASSERT_TRUE(pollUntil([&] { return restarts() > restartsBefore && connects() > connectsBefore; }, 60000))
        << zelk.log().toStdString();
    ASSERT_TRUE(pollUntil([&] { return rules(coreRules(pid())); })) << coreRules(pid()).dump(2);
    EXPECT_EQ(restarts(), restartsBefore + 1) << zelk.log().toStdString();
    EXPECT_EQ(connects(), connectsBefore + 1) << zelk.log().toStdString();
  }

  void openPage(const QString& entry, const QString& title) {
    const auto button = ui.waitFor({.name = entry, .role = kButton});
    ASSERT_TRUE(button) << ui.failure().toStdString();
    ASSERT_TRUE(ui.activate(*button));
    ASSERT_TRUE(ui.waitFor({.name = title})) << ui.failure().toStdString();
  }

  void press(const QString& name, const QString& role = kButton) {
    const auto control = ui.waitFor({.name = name, .role = role});
    ASSERT_TRUE(control) << ui.failure().toStdString() << ui.dump().toStdString();
    ASSERT_TRUE(ui.activate(*control));
  }

  void shutDown() {
    EXPECT_EQ(zelk.send("shutdownForUpdate"), 1);
    ASSERT_TRUE(zelk.running().waitForFinished(30000)) << zelk.log().toStdString();
    EXPECT_EQ(zelk.running().exitCode(), 0) << zelk.errors().toStdString();
  }

  test::UpstreamProxy upstream{test::UpstreamProxy::Kind::Socks5};
  UiDriver ui;
  ZelkProgram zelk;
};

// The built-in policy a fresh installation uses, edited while connected (two
// rules deleted, so that the editor shows every row, and one added) and
// saved: the core restarts once and routes by the edited rules.
TEST_F(RoutingWhileConnected, SavingTheActivePolicyRestartsTheCoreWithItsRules) {
  ASSERT_NO_FATAL_FAILURE(startConnected());
  ASSERT_TRUE(holdsRule(coreRules(pid()), "GeoSite", "cn", "DIRECT"));
  ASSERT_NO_FATAL_FAILURE(openPage(QStringLiteral("Routing Policy"), QStringLiteral("Routing policies")));
  ASSERT_TRUE(ui.waitFor({.name = QStringLiteral("Editing · Smart Routing")})) << ui.failure().toStdString();
  const QString summary = QStringLiteral("Direct for LAN and China, proxy everything else. · %1 rules");
  for (const int left : {3, 2}) {
    ASSERT_NO_FATAL_FAILURE(press(QStringLiteral("Delete")));
    ASSERT_TRUE(ui.waitFor({.name = summary.arg(left)})) << ui.failure().toStdString();
  }
  ASSERT_NO_FATAL_FAILURE(press(QStringLiteral("Add rule")));
  ASSERT_TRUE(ui.waitFor({.name = summary.arg(3)})) << ui.failure().toStdString();
  // The new rule's value field: the one left empty that takes a value (the
  // default rule's is empty too, and disabled).
  std::optional<Control> value;
  ASSERT_TRUE(pollUntil([&] {
    for (const Control& c :
         ui.findAll({.name = QStringLiteral("Match value"), .role = QStringLiteral("text")})) {
      if (ui.text(c).isEmpty() && ui.info(c).enabled) value = c;
    }
    return value.has_value();
  })) << ui.dump().toStdString();
  ASSERT_TRUE(ui.type(*value, QStringLiteral("zelk-e2e-saved")));
  ASSERT_TRUE(ui.waitFor({.name = QStringLiteral("Editing · Smart Routing *")}))
      << ui.failure().toStdString();

  const int restartsBefore = restarts();
  const int connectsBefore = connects();
  ASSERT_NO_FATAL_FAILURE(press(QStringLiteral("Save policy")));
  ASSERT_TRUE(ui.waitFor({.name = QString::fromUtf8("Saved 「Smart Routing」")}))
      << ui.failure().toStdString() << ui.dump().toStdString();
  ASSERT_NO_FATAL_FAILURE(expectOneRestartTo(restartsBefore, connectsBefore, [](const Json& rules) {
    return holdsRule(rules, "GeoSite", "zelk-e2e-saved", "Proxy") &&
           !holdsRule(rules, "GeoSite", "cn", "DIRECT");
  }));
  shutDown();
}

// The per-application master switch, on and then off while connected: each
// change restarts the core once, the program connects again, and the
// stored rule is in the core's rules only while the switch is on.
TEST_F(RoutingWhileConnected, TheMasterSwitchRestartsTheCoreAndStaysConnected) {
  ASSERT_NO_FATAL_FAILURE(startConnected());
  const auto seeded = [](const Json& rules) {
    return holdsRule(rules, "ProcessName", "seeded-app", "DIRECT");
  };
  ASSERT_FALSE(seeded(coreRules(pid())));
  ASSERT_NO_FATAL_FAILURE(openPage(QStringLiteral("Process routing"), QStringLiteral("Seeded app")));
  const Find master{.name = QStringLiteral("Process routing"), .role = kCheckBox};
  for (const bool on : {true, false}) {
    SCOPED_TRACE(on ? "switching on" : "switching off");
    const auto control = ui.waitFor(master);
    ASSERT_TRUE(control) << ui.failure().toStdString();
    ASSERT_TRUE(pollUntil([&] { return ui.info(*control).enabled; })) << "not busy any more";
    ASSERT_NE(ui.info(*control).checked, on);
    const int restartsBefore = restarts();
    const int connectsBefore = connects();
    ASSERT_TRUE(ui.activate(*control));
    ASSERT_NO_FATAL_FAILURE(expectOneRestartTo(restartsBefore, connectsBefore,
                                               [&](const Json& rules) { return seeded(rules) == on; }));
    EXPECT_TRUE(ui.waitFor({.name = on ? QStringLiteral("Enabled") : QStringLiteral("Disabled"),
                            .role = QStringLiteral("label")}))
        << ui.failure().toStdString();
    EXPECT_TRUE(pollUntil([&] { return ui.info(*control).checked == on; }));
  }
  shutDown();
}

// The picker's Running tab lists a real process of the test, found by the
// Linux scanner in /proc under its own name; rules made from it (by full
// path) and from a typed name reach the running core without a restart
// while routing is on.
TEST_F(RoutingWhileConnected, ARunningProcessPickedByTheScannerReachesTheCoreWithoutARestart) {
  // A copy of a small program under a name no other process has, sorted
  // ahead of the usual names so that its line shows without scrolling.
  QTemporaryDir folder;
  ASSERT_TRUE(folder.isValid());
  const QString name = QStringLiteral("0-zelk-e2e-probe");
  const QString copy = folder.filePath(name);
  const QString sleep = QStandardPaths::findExecutable(QStringLiteral("sleep"));
  ASSERT_FALSE(sleep.isEmpty());
  ASSERT_TRUE(QFile::copy(sleep, copy));
  ASSERT_TRUE(QFile::setPermissions(copy, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
  QProcess probe;
  probe.start(copy, {QStringLiteral("600")});
  ASSERT_TRUE(probe.waitForStarted());

  ASSERT_NO_FATAL_FAILURE(seedBox(QStringLiteral("settings"), {{"process_rules_enabled", BoxValue(true)}}));
  ASSERT_NO_FATAL_FAILURE(startConnected());
  ASSERT_TRUE(holdsRule(coreRules(pid()), "ProcessName", "seeded-app", "DIRECT"));
  qint64 coreBefore = 0;
  coreCommandLine(pid(), &coreBefore);
  const int restartsBefore = restarts();

  ASSERT_NO_FATAL_FAILURE(openPage(QStringLiteral("Process routing"), QStringLiteral("Seeded app")));
  ASSERT_NO_FATAL_FAILURE(press(QStringLiteral("Add rule")));
  ASSERT_NO_FATAL_FAILURE(press(QStringLiteral("Running"), QStringLiteral("page tab")));
  const auto line = ui.waitFor({.name = name}, 30000);
  ASSERT_TRUE(line) << ui.failure().toStdString() << ui.dump().toStdString();
  ASSERT_TRUE(ui.click(*line));
  ASSERT_TRUE(ui.waitFor({.name = QStringLiteral("Selected 1")})) << ui.failure().toStdString();
  // A name typed in the manual tab joins the same selection.
  ASSERT_NO_FATAL_FAILURE(press(QStringLiteral("Manual input"), QStringLiteral("page tab")));
  const auto typed = ui.waitFor({.name = QStringLiteral("Manual input"), .role = QStringLiteral("text")});
  ASSERT_TRUE(typed) << ui.failure().toStdString();
  ASSERT_TRUE(ui.type(*typed, QStringLiteral("zelk-e2e-typed")));
  ui.key({QStringLiteral("Return")});
  ASSERT_TRUE(ui.waitFor({.name = QStringLiteral("Selected 2")})) << ui.failure().toStdString();
  ASSERT_NO_FATAL_FAILURE(press(QStringLiteral("Next")));
  ASSERT_NO_FATAL_FAILURE(press(QStringLiteral("Full path"), QStringLiteral("radio button")));
  ASSERT_NO_FATAL_FAILURE(press(QString::fromUtf8("⚪ Direct"), QStringLiteral("radio button")));
  ASSERT_NO_FATAL_FAILURE(press(QStringLiteral("Save")));
  ASSERT_TRUE(ui.waitFor({.name = QStringLiteral("Added 2 rules")})) << ui.failure().toStdString();
  // The new row shows the path the scanner found for the process.
  EXPECT_TRUE(ui.waitFor({.name = copy})) << ui.failure().toStdString() << ui.dump().toStdString();

  const std::string path = copy.toStdString();
  ASSERT_TRUE(pollUntil([&] {
    const Json rules = coreRules(pid());
    return holdsRule(rules, "ProcessPath", path, "DIRECT") &&
           holdsRule(rules, "", "zelk-e2e-typed", "DIRECT");
  })) << coreRules(pid()).dump(2)
      << zelk.log().toStdString();
  qint64 coreAfter = 0;
  coreCommandLine(pid(), &coreAfter);
  EXPECT_EQ(coreAfter, coreBefore) << "the same core process";
  EXPECT_EQ(restarts(), restartsBefore);
  shutDown();
  probe.kill();
  probe.waitForFinished();
}

// A rule aimed at a node the connection's document does not hold (only the
// chosen node and the targets of enabled rules are in it), switched on while
// connected: the running core reloads a document that holds the node and the
// rule, the same core process goes on and the connection stays up.
TEST_F(RoutingWhileConnected, ARuleEnabledWithATargetOutsideTheDocumentBringsItsNodeAlong) {
  Node second = upstreamNode(upstream.listenPort(), QStringLiteral("Second exit"));
  second.id = 2;
  second.link = QStringLiteral("socks5://127.0.0.1:%1#second").arg(upstream.listenPort());
  ASSERT_NO_FATAL_FAILURE(
      seedBox(QStringLiteral("nodes_cache"),
              {{"nodes", BoxValue(BoxList{BoxValue::fromJson(upstreamNode(upstream.listenPort()).toJson()),
                                          BoxValue::fromJson(second.toJson())})}}));
  const Json rule = {{"id", "5d8e3f7a-0c1b-4e2d-9a6f-1b2c3d4e5f60"},
                     {"app_name", "Seeded app"},
                     {"match_type", "process_name"},
                     {"match_value", "seeded-app"},
                     {"action", "proxy"},
                     {"target_proxy", "Second exit"},
                     {"enabled", false},
                     {"order", 0}};
  ASSERT_NO_FATAL_FAILURE(
      seedBox(QStringLiteral("process_rules"), {{"rules", BoxValue(BoxList{BoxValue::fromJson(rule)})}}));
  ASSERT_NO_FATAL_FAILURE(seedBox(QStringLiteral("settings"), {{"process_rules_enabled", BoxValue(true)}}));
  ASSERT_NO_FATAL_FAILURE(startConnected());
  ASSERT_FALSE(coreProxies(pid()).isEmpty());
  ASSERT_FALSE(coreProxies(pid()).contains(QStringLiteral("Second exit"))) << "only the chosen node";
  qint64 coreBefore = 0;
  coreCommandLine(pid(), &coreBefore);
  const int restartsBefore = restarts();
  const int connectsBefore = connects();

  ASSERT_NO_FATAL_FAILURE(openPage(QStringLiteral("Process routing"), QStringLiteral("Seeded app")));
  ASSERT_NO_FATAL_FAILURE(press(QStringLiteral("Enabled"), kCheckBox));
  ASSERT_TRUE(pollUntil(
      [&] { return holdsRule(coreRules(pid()), "ProcessName", "seeded-app", "Second exit"); }, 30000))
      << coreRules(pid()).dump(2) << zelk.log().toStdString();
  EXPECT_TRUE(coreProxies(pid()).contains(QStringLiteral("Second exit")))
      << coreProxies(pid()).join(u' ').toStdString();
  qint64 coreAfter = 0;
  coreCommandLine(pid(), &coreAfter);
  EXPECT_EQ(coreAfter, coreBefore) << "the same core process";
  EXPECT_EQ(restarts(), restartsBefore);
  EXPECT_EQ(connects(), connectsBefore);
  EXPECT_FALSE(zelk.log().contains(QStringLiteral("-> error"))) << zelk.log().toStdString();
  shutDown();
}

}  // namespace
}  // namespace zelk::e2e
