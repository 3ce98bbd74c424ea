/*
 * Checks how the supervisor judges a running core: whether the core still runs what was asked, and
 * whether traffic really leaves through the selected proxy. A local HTTP server plays the core's
 * controller and answers from a ScriptedCore, which also counts the requests that matter. Tests
 * call connect(), change the script or the fake clock, then call check(), which turns a thrown
 * health exception into a CheckOutcome to compare. Tables with several rows replace the script,
 * reconnect and stop the bridge for each row, so no row inherits the verdict of another.
 */
#include <functional>

#include <QFile>
#include <QTemporaryDir>

#include "core/mihomo/mihomo_exceptions.h"
#include "tests/core/mihomo/core_process_fixture.h"

namespace zelk {
namespace {

using test::LocalHttpServer;

// What the scripted controller answers; the test changes it between checks.
struct ScriptedCore {
  // The default reply agrees with healthConfig(), which asks for rule mode and no TUN, so an
  // untouched script passes the comparison.
  nlohmann::ordered_json configs = {{"mode", "rule"}, {"tun", {{"enable", false}}}};
  // The selection is followed through the now fields: Proxy leads to Auto, and Auto to the node a,
  // which makes a the final outbound.
  nlohmann::ordered_json proxies = {
      {"Proxy", {{"now", "Auto"}}}, {"Auto", {{"now", "a"}}}, {"a", {}}, {"b", {}}};
  // The selected group's delay; 0 answers as a timed-out test.
  int nodeDelay = 50;
  // When set, the selected group's delay from the first group test on.
  std::optional<int> nodeDelayAfterGroupTest;
  // Member name to delay, as the group test returns it. Left empty, no member answers.
  nlohmann::ordered_json groupDelays = nlohmann::ordered_json::object();
  nlohmann::ordered_json connections = nlohmann::ordered_json::object();
  // The counters run on until the whole ScriptedCore is replaced, so expectations within one
  // connection are running totals.
  int nodeTests = 0;
  int groupTests = 0;
  int connectionReads = 0;
};

// One check of a table: the clock moves, the core changes, then the check
// runs and the delay tests made so far and its egress verdict are compared.
struct EgressStep {
  const char* name;
  // Applied before the change and the check, so it is the time since the previous step's check.
  Millis advance;
  std::function<void(ScriptedCore&)> change;
  int nodeTests;  // in all, after the check
  bool egressFails;
};

// The result of one health check: empty text when healthy.
struct CheckOutcome {
  QString text;
  bool egress = false;
  bool recoverable = true;
};

// A running configuration: a select group over an automatic group, as the
// configuration builder writes them.
nlohmann::ordered_json healthConfig() {
  // The last rule sends the remaining traffic to Proxy, so by default the egress gets a verdict.
  // The url of Auto comes back later in the reported group results.
  nlohmann::ordered_json c;
  c["mixed-port"] = 0;
  c["mode"] = "rule";
  c["proxy-groups"] =
      nlohmann::ordered_json::array({{{"name", "Proxy"}, {"type", "select"}, {"proxies", {"Auto", "DIRECT"}}},
                                     {{"name", "Auto"},
                                      {"type", "url-test"},
                                      {"url", "http://127.0.0.1:9/auto"},
                                      {"proxies", {"a", "b"}}}});
  c["rules"] = {"GEOSITE,private,DIRECT", "MATCH,Proxy"};
  return c;
}

// The supervisor over a stand-in core process (a shell script that announces
// its controller and optionally prints stream-limit lines) and a scripted
// controller, on the fake clock. The monitor is stopped after connecting so
// that the test alone decides when a check runs.
class HealthCheckTest : public test::CoreProcessTest {
 protected:
  void SetUp() override {
    CoreProcessTest::SetUp();
    // The handler reads core at the time of each request, so a change made by a test shows in the
    // very next answer.
    controller = std::make_unique<LocalHttpServer>(
        [this](const LocalHttpServer::Request& r) -> std::optional<QByteArray> { return answer(r); });
    api = std::make_unique<MihomoControllerApi>(controller->port(), QString());
  }

  std::optional<QByteArray> answer(const LocalHttpServer::Request& r) {
    // The query is cut off before matching, so a delay request with its parameters still ends in
    // /delay.
    const QByteArray path =
        r.target.left(r.target.indexOf('?') < 0 ? r.target.size() : r.target.indexOf('?'));
    auto json = [](const nlohmann::ordered_json& body) {
      return LocalHttpServer::response(200, QByteArray::fromStdString(body.dump()));
    };
    if (path == "/traffic") return std::nullopt;  // an open stream that sends nothing
    if (path == "/version") return json({{"version", "scripted"}});
    if (path == "/configs") return json(core.configs);
    if (path == "/connections") {
      // A read of the connections is the sign that a check went on to judge the egress.
      ++core.connectionReads;
      return json(core.connections);
    }
    if (path == "/proxies") return json({{"proxies", core.proxies}});
    // mid(9) drops the prefix /proxies/, which is nine characters. A PUT to /proxies/Proxy with
    // the name Auto therefore sets now of Proxy to Auto, and later reads of /proxies confirm the
    // selection.
    if (r.method == "PUT" && path.startsWith("/proxies/")) {
      const auto body = nlohmann::ordered_json::parse(r.body.toStdString(), nullptr, false);
      core.proxies[path.mid(9).toStdString()]["now"] = body.value("name", "");
      return LocalHttpServer::response(204, {});
    }
    // The same delay is served whichever proxy the path names. Zero or less gives the 504 of a
    // timed-out test, and the request is counted either way.
    if (path.startsWith("/proxies/") && path.endsWith("/delay")) {
      ++core.nodeTests;
      if (core.nodeDelay <= 0) return LocalHttpServer::response(504, R"({"message":"Timeout"})");
      return json({{"delay", core.nodeDelay}});
    }
    if (path.startsWith("/group/") && path.endsWith("/delay")) {
      ++core.groupTests;
      // Switched before the reply goes out, so a probe that follows the group test already sees
      // the new delay.
      if (core.nodeDelayAfterGroupTest) core.nodeDelay = *core.nodeDelayAfterGroupTest;
      return json(core.groupDelays);
    }
    return LocalHttpServer::response(404, R"({"message":"Resource not found"})");
  }

  // Starts the stand-in core with `config` and selects `selected` in "Proxy".
  void connect(const nlohmann::ordered_json& config, int streamLimitLines = 0,
               const QString& selected = "Auto") {
    const QString program = bin.filePath(QStringLiteral("mihomo"));
    QFile script(program);
    ASSERT_TRUE(script.open(QIODevice::WriteOnly));
    script.write("#!/bin/sh\necho 'RESTful API listening at: 127.0.0.1:1'\n");
    for (int i = 0; i < streamLimitLines; ++i) {
      script.write("echo 'time=\"x\" level=warning msg=\"[TCP] dial failed: too many open streams\"'\n");
    }
    // exec puts sleep in the shell's place, so the process the supervisor started is the one that
    // stays alive and the one a stop ends.
    script.write("exec sleep 60\n");
    script.close();
    // Without the execute permission the script could not be started as a program.
    script.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    qputenv("TARNO_MIHOMO_PATH", program.toUtf8());
    // A client of its own per connection: the stalled streams of earlier rows
    // must not hold its connection slots.
    bridge.reset();
    api = std::make_unique<MihomoControllerApi>(controller->port(), QString());
    makeBridge(&clock);
    bridge->onGroupTestResults = [this](GroupDelays delays, QString url) -> QCoro::Task<> {
      groupResults.emplace_back(std::move(delays), std::move(url));
      co_return;
    };
    // Goes through run() and not a plain await: the readiness wait pauses on the fake clock, which
    // stands still unless someone advances it.
    ASSERT_TRUE(run(SharedResult<>::run(bridge->start(QString::fromStdString(config.dump(2))))));
    ASSERT_EQ(bridge->state().value().status, MihomoStatus::connected);
    if (!selected.isEmpty()) {
      ASSERT_TRUE(run(SharedResult<>::run(bridge->selectProxy(selected))));
    }
    test::await(bridge->healthMonitor().stop());
    // The script's output arrives asynchronously. Waiting for the exact count makes sure the lines
    // are registered before a test moves the clock or checks.
    ASSERT_TRUE(
        test::waitUntil([&] { return bridge->runtime().recentStreamLimitErrors() == streamLimitLines; }));
  }

  // Runs a task to its end, moving the fake clock in the readiness wait's steps.
  bool run(const SharedResult<>& result) {
    // This limit is real time, so a start that never finishes ends in false and not in a hang.
    QDeadlineTimer deadline(20000);
    while (!result.isDone() && !deadline.hasExpired()) {
      // Gives the event loop 20 ms of real time for process output and HTTP replies before the
      // fake clock moves on.
      test::settle(SharedResult<>(), 20);
      if (!result.isDone()) clock.advance(MihomoBridge::kReadyPause);
    }
    // get() rethrows a stored failure, so a failed start surfaces as its own exception and false
    // is left to mean a timeout.
    if (result.isDone()) result.get();
    return result.isDone();
  }

  // One health check at the clock's present time.
  void runEgressSteps(const std::vector<EgressStep>& steps) {
    // The steps build on each other: clock, script and earlier verdicts carry over from one to the
    // next, so their order matters.
    for (const EgressStep& step : steps) {
      SCOPED_TRACE(step.name);
      clock.advance(step.advance);
      if (step.change) step.change(core);
      const CheckOutcome outcome = check();
      EXPECT_EQ(core.nodeTests, step.nodeTests);
      EXPECT_EQ(outcome.egress, step.egressFails);
    }
  }

  // Two exception types become an outcome; others pass through to the caller. The egress type is
  // caught first and sets the egress flag, while a plain health failure carries its own
  // recoverable value.
  CheckOutcome check() {
    CheckOutcome outcome;
    try {
      test::await(bridge->checkHealth());
    } catch (const ConnectionEgressException& e) {
      outcome = {e.message(), true, true};
    } catch (const ConnectionHealthException& e) {
      outcome = {e.message(), false, e.recoverable()};
    }
    return outcome;
  }

  void TearDown() override {
    // Printed before the base class tears down, and just for a failed test, to show what the
    // supervisor logged and asked of the controller.
    if (HasFailure()) {
      for (const QString& line : log) std::fprintf(stderr, "log: %s\n", qPrintable(line));
      for (const auto& r : controller->requests())
        std::fprintf(stderr, "request: %s %s\n", r.method.constData(), r.target.constData());
    }
    CoreProcessTest::TearDown();
  }

  FakeClock clock;
  QTemporaryDir bin;
  ScriptedCore core;
  std::unique_ptr<LocalHttpServer> controller;
  // Filled by the onGroupTestResults callback set in connect(). It gathers across connections, so
  // a table must clear it between rows.
  std::vector<std::pair<GroupDelays, QString>> groupResults;
};

TEST_F(HealthCheckTest, WhatRunsMustBeWhatWasAsked) {
  const nlohmann::ordered_json tun = {{"enable", true}, {"device", "utun9"}, {"auto-route", true}};
  struct Row {
    const char* name;
    // Alters the configuration that is asked for, before the core starts.
    std::function<void(nlohmann::ordered_json& config)> request;
    // Alters what the core or guard reports once connected, which creates the mismatch under test.
    std::function<void()> afterConnect;
    QString expected;
    // The device the guard must have been asked about; left empty, the row does not check it.
    QString tunDeviceAsked;
  };
  const Row rows[] = {
      {"matching core", {}, {}, {}, {}},
      {"mode differs", {}, [this] { core.configs["mode"] = "global"; }, "实际代理模式与已激活策略不一致", {}},
      {"no mode asked",
       [](auto& c) { c.erase("mode"); },
       [this] { core.configs["mode"] = "global"; },
       {},
       {}},
      {"TUN turned off",
       [&](auto& c) { c["tun"] = tun; },
       [this] { core.configs["tun"]["enable"] = false; },
       "TUN 网卡或接管路由已失效",
       {}},
      {"TUN gone",
       [&](auto& c) { c["tun"] = tun; },
       [this] { core.configs.erase("tun"); },
       "TUN 网卡或接管路由已失效",
       {}},
      {"TUN device differs",
       [&](auto& c) { c["tun"] = tun; },
       [this] { core.configs["tun"]["device"] = "other"; },
       "TUN 网卡或接管路由已失效",
       {}},
      {"TUN auto-route differs",
       [&](auto& c) { c["tun"] = tun; },
       [this] { core.configs["tun"]["auto-route"] = false; },
       "TUN 网卡或接管路由已失效",
       {}},
      {"TUN key not asked for differs",
       [&](auto& c) { c["tun"] = tun; },
       [this] { core.configs["tun"]["strict-route"] = true; },
       {},
       "utun9"},
      {"TUN adapter not ready", [&](auto& c) { c["tun"] = tun; }, [this] { guard->tunReady = false; },
       "TUN 网卡或接管路由已失效", "utun9"},
      {"TUN without a device name",
       [](auto& c) {
         // No device is named here, yet the guard must be asked about Zelk, the name the
         // supervisor falls back to.
         c["tun"] = {{"enable", true}};
       },
       {},
       {},
       "Zelk"},
      {"TUN on though not asked",
       {},
       [this] {
         core.configs["tun"] = {{"enable", true}};
       },
       "实际 TUN 状态与设置不一致",
       {}},
      {"selection not followed",
       {},
       [this] { core.proxies["Proxy"]["now"] = "DIRECT"; },
       "实际代理出口与所选节点不一致",
       {}},
      {"selected group missing",
       {},
       [this] { core.proxies.erase("Proxy"); },
       "实际代理出口与所选节点不一致",
       {}},
      {"selected group not an object",
       {},
       [this] { core.proxies["Proxy"] = "Auto"; },
       "实际代理出口与所选节点不一致",
       {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    core = ScriptedCore();
    // A fresh recorder per row, so tunReadyAsked starts empty and a tunReady set to false does not
    // reach the next row.
    guard = std::make_shared<test::RecordingGuard>();
    auto config = healthConfig();
    if (row.request) row.request(config);
    // The core first reports the TUN exactly as asked, so the start succeeds and a mismatch can
    // come just from afterConnect.
    if (config.contains("tun")) core.configs["tun"] = config["tun"];
    connect(config);
    // A failed ASSERT inside connect() returns from connect() alone, so the loop has to stop here
    // itself.
    if (HasFatalFailure()) return;
    if (row.afterConnect) row.afterConnect();
    const CheckOutcome outcome = check();
    EXPECT_EQ(outcome.text, row.expected);
    EXPECT_FALSE(outcome.egress);
    if (!row.tunDeviceAsked.isEmpty()) {
      // Comparing the whole list also requires that the question was put exactly once.
      EXPECT_EQ(guard->tunReadyAsked, QStringList{row.tunDeviceAsked});
    }
    test::await(bridge->stop(), 15000);
  }
}

TEST_F(HealthCheckTest, SystemProxyIsVerifiedWithoutRepairAndItsFailureStands) {
  QList<bool> repairs;
  bool takenOver = false;
  verifySystemProxy = [&](bool repair) -> QCoro::Task<> {
    // Keeps the repair argument of each call. A health check must pass false, since it is to look
    // and not to change the system proxy.
    repairs << repair;
    if (takenOver) throw ConnectionHealthException::systemProxyTakenOver();
    co_return;
  };
  connect(healthConfig());
  EXPECT_EQ(check().text, QString());
  takenOver = true;
  const CheckOutcome outcome = check();
  EXPECT_EQ(outcome.text, ConnectionHealthException::systemProxyTakenOver().message());
  // The loss of the system proxy to another program is passed on as not recoverable, and check()
  // must keep that value.
  EXPECT_FALSE(outcome.recoverable);
  // Two checks, two entries: connecting itself must not have called the verifier.
  EXPECT_EQ(repairs, (QList<bool>{false, false}));
}

// Only a configuration where some rule leads to a proxy gets an egress verdict.
TEST_F(HealthCheckTest, EgressIsJudgedOnlyWhenSomeRuleProxies) {
  struct Row {
    const char* name;
    nlohmann::ordered_json rules;
    bool judged;
  };
  const Row rows[] = {
      {"no rules", nlohmann::ordered_json::array(), false},
      {"all direct", {"GEOSITE,private,DIRECT", "MATCH,DIRECT"}, false},
      {"direct and rejects",
       {"DOMAIN,ads.example,REJECT", "DOMAIN,t.example,REJECT-DROP", "MATCH,DIRECT"},
       false},
      {"no-resolve after DIRECT", {"IP-CIDR,10.0.0.0/8,DIRECT,no-resolve"}, false},
      {"no-resolve after a proxy", {"IP-CIDR,1.1.1.1/32,Proxy,no-resolve"}, true},
      {"final match to the proxy", {"GEOSITE,private,DIRECT", "MATCH,Proxy"}, true},
      {"a rule to a group", {"DOMAIN-SUFFIX,example.com,Auto", "MATCH,DIRECT"}, true},
      {"rules not a list", "MATCH,Proxy", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    core = ScriptedCore();
    // A dead node makes a judged egress fail visibly, so one flag can predict the reads, the tests
    // and the verdict. Where no rule proxies, the same dead node must go unnoticed.
    core.nodeDelay = 0;
    auto config = healthConfig();
    config["rules"] = row.rules;
    connect(config);
    if (HasFatalFailure()) return;
    const CheckOutcome outcome = check();
    EXPECT_EQ(core.connectionReads > 0, row.judged);
    EXPECT_EQ(core.nodeTests > 0, row.judged);
    EXPECT_EQ(outcome.egress, row.judged);
    EXPECT_EQ(outcome.text, row.judged ? QStringLiteral("代理出口检测失败") : QString());
    test::await(bridge->stop(), 15000);
  }
}

TEST_F(HealthCheckTest, EgressIsRetestedThirtySecondsAfterAFailureAndFiveMinutesAfterASuccess) {
  core.nodeDelay = 0;
  connect(healthConfig());
  // Builds the core's own traffic block with a running download total for outbound b, which is the
  // final outbound by the time it is used.
  const auto grow = [](ScriptedCore& c, int download) {
    c.connections = {{"zelkTraffic",
                      {{"version", 1},
                       {"session", "s1"},
                       {"outbounds", {{"b", {{"upload", 0}, {"download", download}}}}}}}};
  };
  // A failure at 0 s still stands at 29.999 s although the node has recovered, and the test at 30
  // s clears it. The later proof comes 31 s after the fourth test, so the next test is due 331 s
  // after that one. Had the proof not counted, it would fall due at 300 s, inside the long wait.
  // With no group delays set, a failed check adds just one node test.
  runEgressSteps({
      {"first check tests at once", Millis(0), {}, 1, true},
      {"a failure stands for 30 s", Millis(29999), [](auto& c) { c.nodeDelay = 50; }, 1, true},
      {"30 s after a failure", Millis(1), {}, 2, false},
      {"a success stands for 300 s", Millis(299999), [](auto& c) { c.nodeDelay = 0; }, 2, false},
      {"300 s after a success", Millis(1), [](auto& c) { c.nodeDelay = 50; }, 3, false},
      {"at once on a chain change", Millis(0), [](auto& c) { c.proxies["Auto"]["now"] = "b"; }, 4, false},
      // Passive evidence: the first sample arms, a growing counter 30 s later
      // proves the egress and moves the re-test.
      {"a first sample arms", Millis(1000), [&](auto& c) { grow(c, 100); }, 4, false},
      {"growth proves", Millis(30000), [&](auto& c) { grow(c, 200); }, 4, false},
      {"no test within 300 s of the proof", Millis(299999), [](auto& c) { c.nodeDelay = 0; }, 4, false},
      {"test 300 s after the proof", Millis(1), {}, 5, true},
  });
}

TEST_F(HealthCheckTest, WithoutTheCoresCountersAGrowingConnectionOfTheFinalOutboundProvesTheEgress) {
  connect(healthConfig());
  // A stock core: no per-outbound block, only its connections, leaf first.
  const auto open = [](ScriptedCore& c, const char* leaf, int download) {
    // The id stays c1 across samples, so a higher download total reads as growth of the same
    // connection.
    c.connections = {
        {"connections",
         {{{"id", "c1"}, {"chains", {leaf, "Auto", "Proxy"}}, {"upload", 0}, {"download", download}}}}};
  };
  // The test runs at 0 s and the proof comes at 30 s. At 300 s the proof is 270 s old, so nothing
  // is tested, though the test itself would have expired. At 330 s the proof runs out, and growth
  // on b cannot renew it because the final outbound is a, so a second test follows.
  runEgressSteps({
      {"a first sample arms, the first verdict tests", Millis(0), [&](auto& c) { open(c, "a", 100); }, 1,
       false},
      {"growth on the final outbound proves", Millis(30000), [&](auto& c) { open(c, "a", 200); }, 1, false},
      {"the proof, not the test, starts the 300 s", Millis(270000), {}, 1, false},
      {"growth on another outbound proves nothing", Millis(30000), [&](auto& c) { open(c, "b", 900); }, 2,
       false},
  });
}

TEST_F(HealthCheckTest, DeadEgressTestsTheAutomaticGroupAndReportsItsMembers) {
  struct Row {
    const char* name;
    nlohmann::ordered_json groupDelays;
    int secondProbe;  // the selected group's delay when probed again; -1: not probed
    bool egressFails;
  };
  const Row rows[] = {
      {"no member answers", {{"a", 0}}, -1, true},
      {"a member answers, the egress comes back", {{"b", 120}}, 80, false},
      {"a member answers, the egress stays dead", {{"a", 0}, {"b", 120}}, 0, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    core = ScriptedCore();
    core.nodeDelay = 0;
    core.groupDelays = row.groupDelays;
    // For the row with -1 this would answer as a timeout, but the probe must not be made at all,
    // which the count below confirms.
    core.nodeDelayAfterGroupTest = row.secondProbe;
    groupResults.clear();
    connect(healthConfig());
    if (HasFatalFailure()) return;
    // The check probes the node and fails, then tests the automatic group. If a member answers, it
    // probes once more, and that second result decides the verdict.
    const CheckOutcome outcome = check();
    EXPECT_EQ(outcome.egress, row.egressFails);
    EXPECT_EQ(core.groupTests, 1);
    // One node test when no member answered, two when the answer of a member earned a second
    // probe.
    EXPECT_EQ(core.nodeTests, row.secondProbe < 0 ? 1 : 2);
    // Every member, 0 for one the answer lacks, with the group's own probe URL.
    const GroupDelays expected{{"a", row.groupDelays.value("a", 0)}, {"b", row.groupDelays.value("b", 0)}};
    // One report per check. A reply of just b at 120 is reported as a at 0 and b at 120.
    EXPECT_EQ(groupResults, (std::vector<std::pair<GroupDelays, QString>>{
                                {expected, QStringLiteral("http://127.0.0.1:9/auto")}}));
    test::await(bridge->stop(), 15000);
  }
}

TEST_F(HealthCheckTest, FailedEgressUnderTheStreamLimitSaysSo) {
  struct Row {
    const char* name;
    int lines;
    // How old the lines are when the check runs, as the clock moves after connect() has seen them
    // counted.
    Millis later;
    QString expected;
    // At the limit the failure arrives as a plain health exception and not an egress one, so this
    // is false although the node is just as dead.
    bool egress;
  };
  const Row rows[] = {
      {"seven lines", 7, Millis(0), "代理出口检测失败", true},
      {"eight lines", 8, Millis(0), "代理连接流已满", false},
      {"eight lines, older than 30 s", 8, Millis(30001), "代理出口检测失败", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    core = ScriptedCore();
    core.nodeDelay = 0;
    connect(healthConfig(), row.lines);
    if (HasFatalFailure()) return;
    // At 30001 ms the eight lines have left the 30 s window, so the message falls back to the
    // ordinary egress failure.
    clock.advance(row.later);
    const CheckOutcome outcome = check();
    EXPECT_EQ(outcome.text, row.expected);
    EXPECT_EQ(outcome.egress, row.egress);
    test::await(bridge->stop(), 15000);
  }
}

// A passing egress with the stream limit reached is no failure: the limit only
// names the cause of a failed verdict.
TEST_F(HealthCheckTest, StreamLimitAloneIsNoFailure) {
  // Eight lines are enough to reach the limit, as the table above shows, while the default delay
  // of 50 lets the egress test pass.
  connect(healthConfig(), 8);
  EXPECT_EQ(check().text, QString());
}

}  // namespace
}  // namespace zelk
