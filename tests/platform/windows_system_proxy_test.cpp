#include "platform/windows_system_proxy.h"

#include <QCoreApplication>
#include <QFile>
#include <QTcpServer>
#include <QTimer>

#include <gtest/gtest.h>

#include "core/base/fake_clock.h"
#include "core/base/program_end.h"
#include "core/diagnostics/connection_log.h"
#include "core/mihomo/mihomo_exceptions.h"
#include "core/storage/app_folders.h"
#include "platform/loopback_probe.h"
#include "platform/shutdown_delay.h"
#include "tests/platform/fake_proxy_settings.h"
#include "tests/support/qt_printers.h"
#include "tests/support/task_runner.h"

namespace zelk {
namespace {

using test::FakeProxySettings;
using Values = std::map<QString, ProxySettingValue>;

const QString kBypass =
    QStringLiteral("localhost;127.0.0.1;::1;10.0.0.0/8;172.16.0.0/12;192.168.0.0/16;169.254.0.0/16;<local>");
const QString kEnable = kProxyEnableValue;
const QString kServer = kProxyServerValue;
const QString kOverride = kProxyOverrideValue;
const QString kSession = kProxySessionValue;

// The user's own proxy, present before we connect.
const Values kUserProxy = {{kEnable, qint64{1}},
                           {kServer, QStringLiteral("10.1.1.1:3128")},
                           {kOverride, QStringLiteral("*.corp;<local>")}};

class WindowsSystemProxyTest : public ::testing::Test {
 protected:
  void SetUp() override { make(7890); }

  void make(int port) {
    proxy = std::make_unique<WindowsSystemProxy>(settings, port, [this](int p) -> QCoro::Task<bool> {
      probedPorts << p;
      if (onProbe) onProbe();
      co_return listening;
    });
  }

  // Waits for an operation and rethrows its error.
  static void finish(const SharedResult<>& result) {
    ASSERT_TRUE(test::settle(result));
    result.get();
  }

  // The health exception an operation failed with (fails the test when it succeeded).
  static std::optional<ConnectionHealthException> healthFailure(const SharedResult<>& result) {
    EXPECT_TRUE(test::settle(result));
    try {
      result.get();
    } catch (const ConnectionHealthException& e) {
      return e;
    }
    ADD_FAILURE() << "expected a ConnectionHealthException";
    return std::nullopt;
  }

  std::shared_ptr<FakeProxySettings> settings = std::make_shared<FakeProxySettings>();
  std::unique_ptr<WindowsSystemProxy> proxy;
  bool listening = false;
  std::function<void()> onProbe;
  QList<int> probedPorts;
};

TEST_F(WindowsSystemProxyTest, EnableOnAMachineWithoutProxyAndDisableGiveItBackExactly) {
  settings->values = {{kEnable, qint64{0}}};

  finish(proxy->enable(QStringLiteral("127.0.0.1"), 7890));
  // The saved state's text binds: compact, members in this order.
  const Values enabled = {
      {kEnable, qint64{1}},
      {kServer, QStringLiteral("127.0.0.1:7890")},
      {kOverride, kBypass},
      {kSession,
       QStringLiteral(
           R"({"server":"127.0.0.1:7890","previous":{"ProxyEnable":0,"ProxyServer":null,"ProxyOverride":null}})")}};
  EXPECT_EQ(settings->values, enabled);
  EXPECT_EQ(settings->writeLog, QStringList({kSession, kServer, kOverride, kEnable}));
  EXPECT_EQ(settings->notifications, 1);
  EXPECT_EQ(proxy->appliedServer(), QStringLiteral("127.0.0.1:7890"));

  finish(proxy->disable());
  EXPECT_EQ(settings->values, (Values{{kEnable, qint64{0}}}));
  EXPECT_EQ(settings->notifications, 2);
  EXPECT_FALSE(proxy->appliedServer());
}

// The program is asked to end while the connect is still writing our proxy:
// the restore waits for those writes and then gives the user's proxy back,
// rather than reading half of ours, not knowing it and leaving it.
TEST_F(WindowsSystemProxyTest, ARestoreAskedForDuringAnEnableWaitsForItAndGivesTheSettingsBack) {
  settings->values = kUserProxy;
  settings->writesLand = SharedResult<>();
  const SharedResult<> enabling = proxy->enable(QStringLiteral("127.0.0.1"), 7890);
  const SharedResult<> disabling = proxy->disable();
  QCoreApplication::processEvents();
  EXPECT_FALSE(disabling.isDone());
  settings->writesLand.complete();
  finish(enabling);
  finish(disabling);
  EXPECT_EQ(settings->values, kUserProxy);
  EXPECT_FALSE(proxy->appliedServer());
}

// The program's event loop ends while our proxy is applied (the ordered
// shut-down ran past its deadline or never ran): the user's own proxy is
// back before the loop's end returns. After a disable nothing is written.
TEST_F(WindowsSystemProxyTest, LeavingTheEventLoopWhileAppliedGivesTheUsersSettingsBack) {
  settings->values = kUserProxy;
  finish(proxy->enable(QStringLiteral("127.0.0.1"), 7890));
  QTimer::singleShot(0, QCoreApplication::instance(), &QCoreApplication::quit);
  QCoreApplication::exec();
  EXPECT_EQ(settings->values, kUserProxy);
  EXPECT_FALSE(proxy->appliedServer());

  settings->writeLog.clear();
  QTimer::singleShot(0, QCoreApplication::instance(), &QCoreApplication::quit);
  QCoreApplication::exec();
  EXPECT_TRUE(settings->writeLog.isEmpty());
}

// The program ends while our proxy is applied: the restore says so in the
// connection log, and the log's last write comes after it, so its lines are
// in the file (the log's flush is set up at start-up, before any service).
TEST_F(WindowsSystemProxyTest, TheRestoreAtTheProgramsEndLeavesItsLinesInTheLogFile) {
  ConnectionLog::instance().writeOutAtProgramEnd();
  make(7890);
  settings->values = kUserProxy;
  finish(proxy->enable(QStringLiteral("127.0.0.1"), 7890));

  ProgramEnd::runActions();
  EXPECT_EQ(settings->values, kUserProxy);
  QFile file(AppFolders::logs() + QStringLiteral("/connection.log"));
  ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << file.fileName().toStdString();
  const QString written = QString::fromUtf8(file.readAll());
  EXPECT_TRUE(written.contains(QStringLiteral(
      "[WARNING] [shutdown] The system proxy is still ours at exit: giving the previous settings back")))
      << written.toStdString();
  EXPECT_TRUE(
      written.contains(QStringLiteral("[INFO] [shutdown] The previous system proxy settings are back")))
      << written.toStdString();
}

// Records what the proxy asks of the system's shut-down.
class RecordingShutdownDelay final : public ShutdownDelay {
 public:
  void hold() override { calls << QStringLiteral("hold"); }
  void release() override { calls << QStringLiteral("release"); }
  void announce() { emit shutdownComing(); }
  QStringList calls;
};

// The shut-down waits while our proxy is applied; one that comes gets the
// user's settings back before it is let go.
TEST_F(WindowsSystemProxyTest, AShutDownIsHeldWhileAppliedAndGetsTheSettingsBack) {
  auto delay = std::make_shared<RecordingShutdownDelay>();
  proxy->setShutdownDelay(delay);
  settings->values = kUserProxy;
  EXPECT_TRUE(delay->calls.isEmpty());
  finish(proxy->enable(QStringLiteral("127.0.0.1"), 7890));
  EXPECT_EQ(delay->calls, QStringList{"hold"});
  finish(proxy->disable());
  EXPECT_EQ(delay->calls, (QStringList{"hold", "release"}));

  delay->calls.clear();
  finish(proxy->enable(QStringLiteral("127.0.0.1"), 7890));
  delay->announce();
  ASSERT_TRUE(test::waitUntil([&] { return delay->calls.size() == 2; }));
  EXPECT_EQ(delay->calls, (QStringList{"hold", "release"}));
  EXPECT_EQ(settings->values, kUserProxy) << "given back before the hold is let go";
  EXPECT_FALSE(proxy->appliedServer());

  // A failed enable holds nothing.
  delay->calls.clear();
  settings->failingWrites = {kEnable};
  const auto failing = proxy->enable(QStringLiteral("127.0.0.1"), 7890);
  ASSERT_TRUE(test::settle(failing));
  EXPECT_TRUE(failing.isFailed());
  EXPECT_FALSE(delay->calls.contains(QStringLiteral("hold")));
}

TEST_F(WindowsSystemProxyTest, RepeatedEnableKeepsTheUsersSettingsAsPrevious) {
  settings->values = kUserProxy;
  finish(proxy->enable(QStringLiteral("127.0.0.1"), 7890));
  const ProxySettingValue firstSession = settings->value(kSession);
  finish(proxy->enable(QStringLiteral("127.0.0.1"), 7890));
  EXPECT_EQ(settings->value(kSession), firstSession);

  // A new port is still ours: the user's settings stay the ones to give back.
  finish(proxy->enable(QStringLiteral("127.0.0.1"), 7891));
  EXPECT_EQ(settings->value(kServer), ProxySettingValue(QStringLiteral("127.0.0.1:7891")));

  finish(proxy->disable());
  EXPECT_EQ(settings->values, kUserProxy);
}

TEST_F(WindowsSystemProxyTest, SavedStateFromACrashedRunIsGivenBackByTheNextEnable) {
  settings->values = kUserProxy;
  finish(proxy->enable(QStringLiteral("127.0.0.1"), 7890));
  make(7890);  // the next run: nothing applied in memory, the saved state is still there

  finish(proxy->enable(QStringLiteral("127.0.0.1"), 7890));
  finish(proxy->disable());
  EXPECT_EQ(settings->values, kUserProxy);
}

TEST_F(WindowsSystemProxyTest, OurOwnEndpointLeftBehindIsGivenBackSwitchedOff) {
  settings->values = {{kEnable, qint64{1}}, {kServer, QStringLiteral("127.0.0.1:7890")}};
  finish(proxy->enable(QStringLiteral("127.0.0.1"), 7890));
  EXPECT_EQ(
      settings->value(kSession),
      ProxySettingValue(QStringLiteral(
          R"({"server":"127.0.0.1:7890","previous":{"ProxyEnable":0,"ProxyServer":"127.0.0.1:7890","ProxyOverride":null}})")));
  finish(proxy->disable());
  EXPECT_EQ(settings->values, (Values{{kEnable, qint64{0}}, {kServer, QStringLiteral("127.0.0.1:7890")}}));
}

TEST_F(WindowsSystemProxyTest, DisableRespectsWhatHappenedWhileConnected) {
  struct Case {
    const char* name;
    std::function<void(FakeProxySettings&)> meanwhile;
    Values after;
  };
  const Case cases[] = {
      {"user turned the proxy off: it stays off",
       [](FakeProxySettings& s) { s.values[kEnable] = qint64{0}; },
       {{kEnable, qint64{0}},
        {kServer, QStringLiteral("10.1.1.1:3128")},
        {kOverride, QStringLiteral("*.corp;<local>")}}},
      {"another program took over: its settings stay",
       [](FakeProxySettings& s) { s.values[kServer] = QStringLiteral("192.168.9.9:8888"); },
       {{kEnable, qint64{1}}, {kServer, QStringLiteral("192.168.9.9:8888")}, {kOverride, kBypass}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    settings->values = kUserProxy;
    make(7890);
    finish(proxy->enable(QStringLiteral("127.0.0.1"), 7890));
    c.meanwhile(*settings);
    finish(proxy->disable());
    EXPECT_EQ(settings->values, c.after);
  }
}

TEST_F(WindowsSystemProxyTest, SavedStateOfTheWrongShapeCountsAsNone) {
  const char* const stored[] = {
      "not json",
      "[1,2]",
      R"({"server":7890,"previous":{}})",
      R"({"server":"127.0.0.1:7890"})",
      R"({"server":"127.0.0.1:7890","previous":"x"})",
  };
  for (const char* text : stored) {
    SCOPED_TRACE(text);
    const Values before = {{kEnable, qint64{1}},
                           {kServer, QStringLiteral("127.0.0.1:7890")},
                           {kSession, QString::fromUtf8(text)}};
    settings->values = before;
    make(7890);
    listening = true;
    // Nothing to give back: disable and the start-up repair leave everything alone.
    finish(proxy->disable());
    finish(proxy->recoverStaleProxy());
    EXPECT_EQ(settings->values, before);

    // enable takes the current settings as the user's and writes a sound saved state.
    finish(proxy->enable(QStringLiteral("127.0.0.1"), 7891));
    finish(proxy->disable());
    EXPECT_EQ(settings->values, (Values{{kEnable, qint64{1}}, {kServer, QStringLiteral("127.0.0.1:7890")}}));
  }
}

TEST_F(WindowsSystemProxyTest, SavedPreviousValuesOfOtherKindsAreGivenBackAsAbsent) {
  settings->values = {
      {kEnable, qint64{1}},
      {kServer, QStringLiteral("127.0.0.1:7890")},
      {kOverride, kBypass},
      {kSession,
       QStringLiteral(
           R"({"server":"127.0.0.1:7890","previous":{"ProxyServer":true,"ProxyOverride":"a;b"}})")}};
  finish(proxy->disable());
  EXPECT_EQ(settings->values, (Values{{kOverride, QStringLiteral("a;b")}}));
}

TEST_F(WindowsSystemProxyTest, AFailedApplyIsUndoneAndReported) {
  struct Case {
    const char* name;
    QString failingWrite;
    bool failNotify;
  };
  const Case cases[] = {
      {"server write fails", kServer, false},
      {"bypass write fails", kOverride, false},
      {"enable write fails", kEnable, false},
      {"notification fails", QString(), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    settings->values = kUserProxy;
    settings->failingWrites.clear();
    if (!c.failingWrite.isEmpty()) settings->failingWrites.insert(c.failingWrite);
    settings->failNotify = c.failNotify;
    make(7890);

    const auto result = proxy->enable(QStringLiteral("127.0.0.1"), 7890);
    ASSERT_TRUE(test::settle(result));
    EXPECT_THROW(result.get(), std::runtime_error);
    EXPECT_EQ(settings->values, kUserProxy);
    EXPECT_FALSE(proxy->appliedServer());
    finish(proxy->verifyApplied());
  }
}

TEST_F(WindowsSystemProxyTest, AFailedSavedStateWriteTouchesNothingElse) {
  settings->values = kUserProxy;
  settings->failingWrites.insert(kSession);
  const auto result = proxy->enable(QStringLiteral("127.0.0.1"), 7890);
  ASSERT_TRUE(test::settle(result));
  EXPECT_THROW(result.get(), std::runtime_error);
  EXPECT_EQ(settings->values, kUserProxy);
  EXPECT_TRUE(settings->writeLog.isEmpty());
}

TEST_F(WindowsSystemProxyTest, VerifyAppliedTellsLapsedFromTakenOverSettings) {
  struct Case {
    const char* name;
    std::function<void(FakeProxySettings&)> change;
    std::optional<bool> recoverable;  // none: the check passes
  };
  const Case cases[] = {
      {"settings intact", [](FakeProxySettings&) {}, std::nullopt},
      {"server emptied", [](FakeProxySettings& s) { s.values[kServer] = QString(); }, true},
      {"server deleted", [](FakeProxySettings& s) { s.values.erase(kServer); }, true},
      {"proxy switched off", [](FakeProxySettings& s) { s.values[kEnable] = qint64{0}; }, true},
      {"bypass list changed", [](FakeProxySettings& s) { s.values[kOverride] = QStringLiteral("<local>"); },
       true},
      {"server replaced", [](FakeProxySettings& s) { s.values[kServer] = QStringLiteral("127.0.0.1:9999"); },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    settings->values.clear();
    make(7890);
    finish(proxy->enable(QStringLiteral("127.0.0.1"), 7890));
    c.change(*settings);
    const auto result = proxy->verifyApplied();
    if (!c.recoverable) {
      finish(result);
      continue;
    }
    const auto failure = healthFailure(result);
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->recoverable(), *c.recoverable);
    EXPECT_EQ(failure->message(),
              *c.recoverable ? QStringLiteral("系统代理设置已失效")
                             : QStringLiteral("系统代理已被其他程序修改，请关闭冲突的代理后重新连接"));
  }
}

TEST_F(WindowsSystemProxyTest, VerifyWithRepairRewritesLapsedSettingsOnce) {
  finish(proxy->verifyApplied(true));  // nothing applied yet: nothing to check
  EXPECT_TRUE(settings->writeLog.isEmpty());

  finish(proxy->enable(QStringLiteral("127.0.0.1"), 7890));
  settings->values[kServer] = QString();
  settings->values[kEnable] = qint64{0};
  finish(proxy->verifyApplied(true));
  EXPECT_EQ(settings->value(kServer), ProxySettingValue(QStringLiteral("127.0.0.1:7890")));
  EXPECT_EQ(settings->value(kEnable), ProxySettingValue(qint64{1}));
  EXPECT_EQ(settings->value(kOverride), ProxySettingValue(kBypass));

  // A setting that will not hold fails after the one repair.
  settings->values[kEnable] = qint64{0};
  settings->frozen.insert(kEnable);
  auto failure = healthFailure(proxy->verifyApplied(true));
  ASSERT_TRUE(failure);
  EXPECT_TRUE(failure->recoverable());

  // A server another program wrote is never overwritten by the repair.
  settings->frozen.clear();
  settings->values[kServer] = QStringLiteral("10.1.1.1:3128");
  settings->writeLog.clear();
  failure = healthFailure(proxy->verifyApplied(true));
  ASSERT_TRUE(failure);
  EXPECT_FALSE(failure->recoverable());
  EXPECT_TRUE(settings->writeLog.isEmpty());
}

TEST_F(WindowsSystemProxyTest, StartUpRepairTurnsOffOnlyADeadLoopbackProxyOnOurPort) {
  struct Case {
    const char* name;
    Values before;
    bool listening;
    bool repaired;
  };
  const Case cases[] = {
      {"localhost, nothing listening",
       {{kEnable, qint64{1}}, {kServer, QStringLiteral("localhost:7890")}},
       false,
       true},
      {"loopback in other case and blanks",
       {{kEnable, qint64{1}},
        {kServer, QStringLiteral(" LocalHost:7890 ")},
        {kOverride, QStringLiteral("<local>")}},
       false,
       true},
      {"IPv6 loopback", {{kEnable, qint64{1}}, {kServer, QStringLiteral("[::1]:7890")}}, false, true},
      {"a program serves the port",
       {{kEnable, qint64{1}}, {kServer, QStringLiteral("127.0.0.1:7890")}},
       true,
       false},
      {"another port", {{kEnable, qint64{1}}, {kServer, QStringLiteral("127.0.0.1:7891")}}, false, false},
      {"a foreign proxy", {{kEnable, qint64{1}}, {kServer, QStringLiteral("10.1.1.1:7890")}}, false, false},
      {"proxy already off",
       {{kEnable, qint64{0}}, {kServer, QStringLiteral("127.0.0.1:7890")}},
       false,
       false},
      {"per-scheme list",
       {{kEnable, qint64{1}}, {kServer, QStringLiteral("http=127.0.0.1:7890")}},
       false,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    settings->values = c.before;
    listening = c.listening;
    make(7890);
    finish(proxy->recoverStaleProxy());
    Values expected = c.before;
    if (c.repaired) expected[kEnable] = qint64{0};
    EXPECT_EQ(settings->values, expected);
  }
}

TEST_F(WindowsSystemProxyTest, StartUpRepairGivesASavedStateBackWithoutProbing) {
  settings->values = kUserProxy;
  finish(proxy->enable(QStringLiteral("127.0.0.1"), 7890));
  make(7890);
  finish(proxy->recoverStaleProxy());
  EXPECT_EQ(settings->values, kUserProxy);
  EXPECT_TRUE(probedPorts.isEmpty());
}

TEST_F(WindowsSystemProxyTest, StartUpRepairLeavesASettingChangedDuringTheProbe) {
  settings->values = {{kEnable, qint64{1}}, {kServer, QStringLiteral("127.0.0.1:7890")}};
  onProbe = [this] { settings->values[kServer] = QStringLiteral("127.0.0.1:8080"); };
  finish(proxy->recoverStaleProxy());
  EXPECT_EQ(probedPorts, QList<int>({7890}));
  EXPECT_EQ(settings->value(kEnable), ProxySettingValue(qint64{1}));
}

// The repair with the real probe against a real listener on loopback.
TEST(WindowsSystemProxyRecovery, ARealListenerKeepsTheProxyAndItsAbsenceTurnsItOff) {
  QTcpServer server;
  ASSERT_TRUE(server.listen(QHostAddress::LocalHost, 0));
  const int port = server.serverPort();
  const QString address = QStringLiteral("127.0.0.1:") + QString::number(port);

  auto settings = std::make_shared<FakeProxySettings>();
  settings->values = {{kEnable, qint64{1}}, {kServer, address}};
  WindowsSystemProxy proxy(settings, port);

  auto result = proxy.recoverStaleProxy();
  ASSERT_TRUE(test::settle(result));
  result.get();
  EXPECT_EQ(settings->value(kEnable), ProxySettingValue(qint64{1}));

  server.close();
  result = proxy.recoverStaleProxy();
  ASSERT_TRUE(test::settle(result));
  result.get();
  EXPECT_EQ(settings->value(kEnable), ProxySettingValue(qint64{0}));
  EXPECT_EQ(settings->value(kServer), ProxySettingValue(address));
  EXPECT_EQ(settings->notifications, 1);
}

TEST(LoopbackProbe, FindsListenersOnEitherLoopbackAddress) {
  QTcpServer v4;
  ASSERT_TRUE(v4.listen(QHostAddress::LocalHost, 0));
  EXPECT_TRUE(test::await(hasLoopbackListener(v4.serverPort(), Clock::system())));

  QTcpServer v6;
  if (v6.listen(QHostAddress::LocalHostIPv6, 0)) {
    EXPECT_TRUE(test::await(hasLoopbackListener(v6.serverPort(), Clock::system())));
  }

  const int freed = v4.serverPort();
  v4.close();
  EXPECT_FALSE(test::await(hasLoopbackListener(freed, Clock::system())));
}

TEST(LoopbackProbe, AnAttemptThatTimesOutCountsAsNoListener) {
  QTcpServer server;
  ASSERT_TRUE(server.listen(QHostAddress::LocalHost, 0));
  FakeClock clock;
  // Time runs out before the event loop sees either connection complete.
  auto result = SharedResult<bool>::run(hasLoopbackListener(server.serverPort(), clock));
  clock.advance(Millis(300));
  clock.advance(Millis(300));
  ASSERT_TRUE(test::settle(result));
  EXPECT_FALSE(result.get());
}

}  // namespace
}  // namespace zelk
