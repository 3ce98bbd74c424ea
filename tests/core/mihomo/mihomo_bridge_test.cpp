#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <optional>

#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include "core/i18n/app_i18n.h"
#include "core/mihomo/mihomo_exceptions.h"
#include "tests/core/mihomo/core_process_fixture.h"

namespace zelk {
namespace {

using test::await;
using test::CoreProcessTest;

QString failureText(QCoro::Task<> task) {
  try {
    await(std::move(task), 20000);
  } catch (const std::exception& e) {
    return QString::fromUtf8(e.what());
  }
  return {};
}

TEST_F(CoreProcessTest, ConnectsSelectsReloadsAndStops) {
  makeBridge();
  QList<MihomoStatus> seen;
  QObject::connect(&bridge->state(), &StateNotifier::changed,
                   [&] { seen << bridge->state().value().status; });
  await(bridge->start(config()), 20000);
  const MihomoState connected = bridge->state().value();
  EXPECT_EQ(connected.status, MihomoStatus::connected);
  EXPECT_TRUE(connected.version.has_value());
  EXPECT_TRUE(connected.connectedSince.has_value());
  EXPECT_TRUE(bridge->runtime().listenerText().contains(QLatin1String("RESTful API listening at:")));
  EXPECT_TRUE(bridge->trafficStreamActive());
  // The configuration holds the controller secret: private to the user.
  const QFileInfo file(*bridge->runtime().configPath());
  EXPECT_EQ(file.permissions() & (QFileDevice::ReadGroup | QFileDevice::ReadOther),
            QFileDevice::Permissions());

  await(bridge->selectProxy(QStringLiteral("DIRECT")));
  auto proxies = await(bridge->getProxies());
  EXPECT_EQ(proxies["Proxy"]["now"], "DIRECT");

  // A hot reload keeps the core and the selection.
  const auto pid = bridge->runtime().processId();
  await(bridge->updateProcessRules({QStringLiteral("PROCESS-NAME,curl,DIRECT")}), 20000);
  EXPECT_EQ(bridge->runtime().processId(), pid);
  EXPECT_EQ(bridge->state().value().status, MihomoStatus::connected);
  proxies = await(bridge->getProxies());
  EXPECT_EQ(proxies["Proxy"]["now"], "DIRECT");

  await(bridge->stop(), 15000);
  EXPECT_EQ(bridge->state().value(), MihomoState{});
  EXPECT_FALSE(test::processAlive(*pid));
  EXPECT_EQ(coreRanAtProxyOff, QList<bool>{true})
      << "the desktop's proxy goes before the core: a request must never meet a dead port";
  EXPECT_EQ(seen, (QList<MihomoStatus>{MihomoStatus::connecting, MihomoStatus::connected,
                                       MihomoStatus::disconnecting, MihomoStatus::disconnected}));
}

TEST_F(CoreProcessTest, HeldMixedPortGivesThePortInUseError) {
  AppI18n::setActiveLanguage(QStringLiteral("en"));
  QTcpServer holder;
  ASSERT_TRUE(holder.listen(QHostAddress::LocalHost, quint16(mixedPort)));
  makeBridge();
  const QString text = failureText(bridge->start(config()));
  EXPECT_TRUE(text.contains(
      QStringLiteral("Local proxy port 127.0.0.1:%1 is used by another program").arg(mixedPort)))
      << text.toStdString();
  EXPECT_TRUE(text.contains(QStringLiteral("\"Mixed proxy port\" in Settings > Network")))
      << text.toStdString();
  EXPECT_EQ(bridge->state().value().status, MihomoStatus::error);
  EXPECT_EQ(proxyDisabled, 1);
  EXPECT_FALSE(bridge->runtime().isRunning());
}

TEST_F(CoreProcessTest, CoreThatExitsAtStartGivesItsOutput) {
  struct Row {
    const char* fault;
    bool withOutput;
  } rows[] = {{"exit-at-start", false}, {"exit-at-start-loud", true}};
  for (const auto& row : rows) {
    qputenv("ZELK_STANDIN_FAULTS", row.fault);
    makeBridge();
    const QString text = failureText(bridge->start(config()));
    if (row.withOutput) {
      EXPECT_TRUE(text.contains(QLatin1String("Mihomo exited with code"))) << text.toStdString();
    } else {
      EXPECT_TRUE(text.contains(QLatin1String("Mihomo exited with code")) ||
                  text.contains(QStringLiteral("Mihomo 启动后立即退出")))
          << text.toStdString();
    }
    EXPECT_EQ(bridge->state().value().status, MihomoStatus::error) << row.fault;
    EXPECT_FALSE(log.filter(QStringLiteral("exitCode=1")).isEmpty()) << row.fault;
  }
}

TEST_F(CoreProcessTest, HotReloadNeedsARunningCore) {
  makeBridge();
  try {
    await(bridge->updateConfig(config()));
    FAIL() << "no error";
  } catch (const MihomoException& e) {
    EXPECT_EQ(e.message(), MihomoException::hotReloadNotRunning());
  }
  EXPECT_EQ(bridge->state().value().status, MihomoStatus::disconnected);
}

TEST_F(CoreProcessTest, StopDuringStartLeavesNoProcessAndNoError) {
  makeBridge();
  auto starting = SharedResult<>::run(bridge->start(config()));
  // Wait until the core process exists, then stop before it is ready.
  QDeadlineTimer deadline(10000);
  while (!bridge->runtime().processId() && !deadline.hasExpired()) test::settle(SharedResult<>(), 5);
  const auto pid = bridge->runtime().processId();
  ASSERT_TRUE(pid.has_value());
  await(bridge->stop(), 15000);
  ASSERT_TRUE(test::settle(starting, 15000));
  EXPECT_NO_THROW(starting.get()) << "the stop's outcome stands; the start it overtook reports nothing";
  EXPECT_EQ(bridge->state().value().status, MihomoStatus::disconnected);
  EXPECT_FALSE(test::processAlive(*pid));
  EXPECT_FALSE(bridge->runtime().isRunning());
}

// A stop that comes in while a restart still ends the old core has the last
// word: the restart starts no core. The program's shut-down destroys the
// supervisor right after its stop; the restart's wait may end only then, and
// it must touch nothing of the destroyed supervisor.
TEST_F(CoreProcessTest, StopDuringARestartHasTheLastWord) {
  for (const bool destroyed : {false, true}) {
    SCOPED_TRACE(destroyed ? "supervisor destroyed after the stop" : "supervisor kept");
    makeBridge();
    await(bridge->start(config()), 20000);
    const auto pid = bridge->runtime().processId();
    SharedResult<> held;
    proxyOffHold = held;
    auto restarting = SharedResult<>::run(bridge->restart(config()));
    ASSERT_FALSE(restarting.isDone()) << "the restart waits while the old core ends";
    await(bridge->stop(), 15000);
    EXPECT_FALSE(test::processAlive(*pid));
    if (destroyed) bridge.reset();
    held.complete();
    ASSERT_TRUE(test::settle(restarting, 20000));
    EXPECT_NO_THROW(restarting.get());
    test::drainEvents();
    if (!destroyed) {
      EXPECT_EQ(bridge->state().value().status, MihomoStatus::disconnected);
      EXPECT_FALSE(bridge->runtime().isRunning()) << "the restart brought a core back after the stop";
    }
  }
}

TEST_F(CoreProcessTest, StartOverStartLeavesOneConnectedCore) {
  makeBridge();
  auto first = SharedResult<>::run(bridge->start(config()));
  auto second = SharedResult<>::run(bridge->start(config()));
  ASSERT_TRUE(test::settle(second, 20000));
  ASSERT_TRUE(test::settle(first, 20000));
  EXPECT_NO_THROW(second.get());
  EXPECT_EQ(bridge->state().value().status, MihomoStatus::connected);
  EXPECT_TRUE(bridge->runtime().isRunning());
  EXPECT_TRUE(bridge->healthMonitor().isRunning());
}

TEST_F(CoreProcessTest, StopDuringTheFailurePathHasTheLastWord) {
  qputenv("ZELK_STANDIN_FAULTS", "exit-at-start-loud");
  makeBridge();
  std::optional<SharedResult<>> stopping;
  // The stop comes in the moment the failure shows, while the failure path
  // still has its cleanup to await.
  QObject::connect(&bridge->state(), &StateNotifier::changed, [&] {
    if (!stopping && bridge->state().value().status == MihomoStatus::error) {
      stopping = SharedResult<>::run(bridge->stop());
    }
  });
  auto starting = SharedResult<>::run(bridge->start(config()));
  ASSERT_TRUE(test::settle(starting, 20000));
  ASSERT_TRUE(stopping.has_value());
  ASSERT_TRUE(test::settle(*stopping, 20000));
  test::drainEvents();
  EXPECT_EQ(bridge->state().value().status, MihomoStatus::disconnected)
      << "the failure wrote its state over the stop's";
  EXPECT_FALSE(bridge->state().value().errorMessage.has_value());
}

TEST_F(CoreProcessTest, DisposeOutlivedByNothing) {
  makeBridge();
  await(bridge->start(config()), 20000);
  auto disposing = SharedResult<>::run(bridge->dispose());
  // The owner goes while the monitor ends; nothing may touch it afterwards.
  await(bridge->stop(), 15000);
  bridge.reset();
  EXPECT_TRUE(test::settle(disposing, 15000));
}

TEST_F(CoreProcessTest, SelectionDuringStopDoesNothing) {
  makeBridge();
  await(bridge->start(config()), 20000);
  auto stopping = SharedResult<>::run(bridge->stop());
  await(bridge->selectProxy(QStringLiteral("DIRECT")));
  ASSERT_TRUE(test::settle(stopping, 15000));
  EXPECT_FALSE(bridge->healthMonitor().isRunning());
  EXPECT_EQ(bridge->state().value().status, MihomoStatus::disconnected);
}

TEST_F(CoreProcessTest, KillSwitchGuardOrderAndRestartKeepsTheBlock) {
  killSwitch = true;
  makeBridge();
  await(bridge->start(config()), 20000);
  EXPECT_EQ(guard->calls, (QStringList{"protectAll()", "protectAll()"}));
  EXPECT_TRUE(bridge->protectionActive());
  guard->calls.clear();
  await(bridge->restart(config()), 25000);
  // No "disable" between the old core and the new one.
  EXPECT_EQ(guard->calls, (QStringList{"proxyOff", "protectAll()", "protectAll()"}));
  guard->calls.clear();
  await(bridge->stop(), 15000);
  EXPECT_EQ(guard->calls, (QStringList{"proxyOff", "disable"}));
  EXPECT_FALSE(bridge->protectionActive());
  const int restart = log.indexOf(QStringLiteral("connection: Configuration restart requested"));
  EXPECT_GE(restart, 0);
  EXPECT_LT(restart, log.indexOf(QStringLiteral("connection: Stop requested")));
}

TEST_F(CoreProcessTest, FailedStartWithKillSwitchKeepsTheBlockUntilSwitchedOff) {
  killSwitch = true;
  qputenv("ZELK_STANDIN_FAULTS", "exit-at-start");
  makeBridge();
  failureText(bridge->start(config()));
  EXPECT_EQ(bridge->state().value().status, MihomoStatus::error);
  EXPECT_TRUE(bridge->state().value().protectionActive);
  EXPECT_EQ(proxyDisabled, 0);
  EXPECT_FALSE(guard->calls.contains(QStringLiteral("disable")));
  killSwitch = false;
  await(bridge->refreshProtection());
  EXPECT_FALSE(bridge->state().value().protectionActive);
  EXPECT_EQ(proxyDisabled, 1);
  EXPECT_TRUE(guard->calls.contains(QStringLiteral("disable")));
}

TEST_F(CoreProcessTest, TunWithOurCoreGivesTheTunError) {
  AppI18n::setActiveLanguage(QStringLiteral("en"));
  makeBridge();
  const QString text = failureText(bridge->start(config(true)));
  EXPECT_TRUE(text.contains(QLatin1String("TUN failed to start; traffic is not captured: ")))
      << text.toStdString();
  EXPECT_FALSE(bridge->state().value().tunEnabled);
}

// A core that should hold the network right (TUN, the kill switch's mark on
// its packets) and runs without it: the start fails with the reason, and
// nothing says TUN is on.
TEST_F(CoreProcessTest, ACoreRunningWithoutTheNetworkRightDoesNotComeUp) {
  AppI18n::setActiveLanguage(QStringLiteral("en"));
  const QString reason = QStringLiteral("The proxy core runs without the network-administration right");
  auto marked = nlohmann::ordered_json::parse(config().toStdString());
  marked["routing-mark"] = 0x5a4b;
  struct Row {
    const char* what;
    QString document;
    bool killSwitch;
    // Whether the kernel is asked at all.
    bool asked;
  };
  const Row rows[] = {
      {"TUN", config(true), false, true},
      {"the kill switch's mark", QString::fromStdString(marked.dump(2)), true, true},
      {"neither: the right is not needed", config(), false, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    QList<qint64> askedFor;
    rightMissing = [&](qint64 pid) {
      askedFor << pid;
      return reason;
    };
    killSwitch = row.killSwitch;
    makeBridge();
    const QString text = failureText(bridge->start(row.document));
    const MihomoState state = bridge->state().value();
    EXPECT_FALSE(state.tunEnabled);
    if (!row.asked) {
      EXPECT_TRUE(askedFor.isEmpty());
      EXPECT_EQ(state.status, MihomoStatus::connected) << text.toStdString();
      await(bridge->stop(), 15000);
      continue;
    }
    ASSERT_EQ(askedFor.size(), 1);
    EXPECT_TRUE(text.contains(reason)) << text.toStdString();
    EXPECT_EQ(state.status, MihomoStatus::error);
    EXPECT_TRUE(state.errorMessage.value_or(QString()).contains(reason));
    EXPECT_FALSE(bridge->runtime().isRunning()) << "the core without its right stays up";
    EXPECT_FALSE(test::processAlive(askedFor.front()));
  }
}

TEST_F(CoreProcessTest, TrafficRatesArriveFromTheStream) {
  makeBridge();
  await(bridge->start(config()), 20000);
  // Push bytes through the core's mixed port to a local server (loopback goes
  // DIRECT), so the rates move off zero.
  QTcpServer sink;
  ASSERT_TRUE(sink.listen(QHostAddress::LocalHost, 0));
  QObject::connect(&sink, &QTcpServer::newConnection, [&] {
    auto* socket = sink.nextPendingConnection();
    QObject::connect(socket, &QTcpSocket::readyRead, socket, [socket] {
      socket->readAll();
      socket->write(QByteArray(4 << 20, 'x'));
    });
  });
  QTcpSocket client;
  client.connectToHost(QHostAddress::LocalHost, quint16(mixedPort));
  ASSERT_TRUE(client.waitForConnected(3000));
  client.write(
      QStringLiteral("CONNECT 127.0.0.1:%1 HTTP/1.1\r\nHost: x\r\n\r\n").arg(sink.serverPort()).toLatin1());
  QObject::connect(&client, &QTcpSocket::readyRead, &client, [&] {
    client.readAll();
    client.write("go");
  });
  QDeadlineTimer deadline(8000);
  while (bridge->traffic().value().down == 0 && !deadline.hasExpired()) test::settle(SharedResult<>(), 20);
  EXPECT_GT(bridge->traffic().value().down, 0);
}

}  // namespace
}  // namespace zelk

namespace zelk {
namespace {

// Runs `result` to its end while moving the fake clock in readiness-sized steps.
template <typename T>
bool pump(const SharedResult<T>& result, FakeClock& clock, int limitMs = 20000) {
  QDeadlineTimer deadline(limitMs);
  while (!result.isDone() && !deadline.hasExpired()) {
    test::settle(SharedResult<>(), 20);
    if (!result.isDone()) clock.advance(Millis(250));
  }
  return result.isDone();
}

// The terminate grace runs on the clock: a core that refuses to end lives
// through all of it but its last moment, and is killed then.
TEST_F(CoreProcessTest, CoreThatIgnoresTerminateIsKilled) {
  qputenv("ZELK_STANDIN_FAULTS", "ignore-sigterm");
  FakeClock clock;
  makeBridge(&clock);
  ASSERT_TRUE(pump(SharedResult<>::run(bridge->start(config())), clock));
  const auto pid = bridge->runtime().processId();
  ASSERT_TRUE(pid.has_value());
  auto stopping = SharedResult<>::run(bridge->stop());
  // The grace is the one timer left once the terminate went out: the stop
  // ends the health checks and every other wait of the running core first.
  ASSERT_TRUE(test::waitUntil([&] {
    return clock.activeTimers() == 1 && clock.nextDueIn() == MihomoProcessRuntime::kTerminateWait;
  })) << clock.activeTimers();
  clock.advance(MihomoProcessRuntime::kTerminateWait - Millis(1));
  test::drainEvents();
  EXPECT_FALSE(stopping.isDone());
  EXPECT_EQ(clock.nextDueIn(), Millis(1)) << "the grace ended early";
  EXPECT_TRUE(test::processAlive(*pid));
  clock.advance(Millis(1));
  ASSERT_TRUE(test::settle(stopping));
  EXPECT_FALSE(test::processAlive(*pid));
  EXPECT_FALSE(bridge->runtime().isRunning());
}

TEST_F(CoreProcessTest, KilledCoreIsRestartedByTheHealthMonitor) {
  AppI18n::setActiveLanguage(QStringLiteral("en"));
  FakeClock clock;
  makeBridge(&clock);
  ASSERT_TRUE(pump(SharedResult<>::run(bridge->start(config())), clock));
  ASSERT_EQ(bridge->state().value().status, MihomoStatus::connected);
  auto selected = SharedResult<>::run(bridge->selectProxy(QStringLiteral("DIRECT")));
  ASSERT_TRUE(pump(selected, clock));
  const auto pid = *bridge->runtime().processId();
  ::kill(pid_t(pid), SIGKILL);
  QDeadlineTimer deadline(5000);
  while (bridge->runtime().isRunning() && !deadline.hasExpired()) test::settle(SharedResult<>(), 20);
  ASSERT_FALSE(bridge->runtime().isRunning());

  // First check: reported only.
  clock.advance(Millis(30000));
  test::drainEvents();
  EXPECT_EQ(bridge->state().value().status, MihomoStatus::recovering);
  EXPECT_EQ(bridge->state().value().errorMessage, QStringLiteral("Mihomo 内核意外退出"));
  // The connection log is read in the UI language (English here).
  EXPECT_TRUE(log.contains(QStringLiteral("connection: The proxy core stopped unexpectedly")))
      << log.join('\n').toStdString();
  for (const QString& line : log) {
    EXPECT_FALSE(line.contains(QRegularExpression(QStringLiteral("[\\x{4e00}-\\x{9fff}]"))))
        << line.toStdString();
  }
  // Second check: the core is started again with the same configuration and
  // the remembered selection.
  clock.advance(Millis(30000));
  auto run = bridge->healthMonitor().checkNow();
  ASSERT_TRUE(pump(run, clock, 30000));
  EXPECT_EQ(bridge->state().value().status, MihomoStatus::connected);
  ASSERT_TRUE(bridge->runtime().isRunning());
  EXPECT_NE(*bridge->runtime().processId(), pid);
  const auto proxies = test::await(bridge->getProxies());
  EXPECT_EQ(proxies["Proxy"]["now"], "DIRECT");
  EXPECT_TRUE(
      log.contains(QStringLiteral("connection: Restarting the configured core after health failure")));
  ASSERT_TRUE(pump(SharedResult<>::run(bridge->stop()), clock));
}

// The health check's system-proxy verification while another program holds
// the proxy from the moment `taken` is set (a repair never runs: that
// failure gives up at once).
QCoro::Task<> proxyTakenOverOnceSet(std::shared_ptr<const bool> taken, bool repair) {
  if (*taken && !repair) throw ConnectionHealthException::systemProxyTakenOver();
  co_return;
}

// The monitor gives up: on a core that died and cannot be started again (after
// its repairs), on a system proxy another program took over (at once, the core
// still running), and on egress that keeps failing for two minutes (the core
// still running). The state says why, no core is left, and the desktop's
// proxy is given back, unless the kill switch is on, whose block stays.
TEST_F(CoreProcessTest, AConnectionTheMonitorGivesUpOnEndsInTheErrorState) {
  AppI18n::setActiveLanguage(QStringLiteral("en"));
  enum class Cause { coreKilled, proxyTakenOver, egressFailing };
  const struct Row {
    const char* name;
    Cause cause;
    bool killSwitch;
    // The first failure reported.
    QString recovering;
    // In the error state's text.
    QString error;
  } rows[] = {
      // Every later start of the core ends at once, as a broken installation
      // would: the error state keeps the last failed start's own exit.
      {"core killed, kill switch off", Cause::coreKilled, false, QStringLiteral("Mihomo 内核意外退出"),
       QStringLiteral("Mihomo exited with code 7")},
      {"core killed, kill switch on", Cause::coreKilled, true, QStringLiteral("Mihomo 内核意外退出"),
       QStringLiteral("Mihomo exited with code 7")},
      {"system proxy taken over", Cause::proxyTakenOver, false,
       QStringLiteral("系统代理已被其他程序修改，请关闭冲突的代理后重新连接"),
       QStringLiteral("系统代理已被其他程序修改，请关闭冲突的代理后重新连接")},
      {"egress failing, kill switch on", Cause::egressFailing, true, QStringLiteral("代理出口检测失败"),
       QStringLiteral("代理出口检测失败")},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A delay test that never passes fails every egress verdict.
    if (row.cause == Cause::egressFailing) {
      qputenv("ZELK_STANDIN_FAULTS", "delay-fail");
    } else {
      qunsetenv("ZELK_STANDIN_FAULTS");
    }
    killSwitch = row.killSwitch;
    const auto taken = std::make_shared<bool>(false);
    verifySystemProxy = [taken](bool repair) { return proxyTakenOverOnceSet(taken, repair); };
    FakeClock clock;
    makeBridge(&clock);
    ASSERT_TRUE(pump(SharedResult<>::run(bridge->start(config())), clock));
    ASSERT_EQ(bridge->state().value().status, MihomoStatus::connected);
    // A selection puts the egress under watch (every rule ends in "Proxy").
    ASSERT_TRUE(pump(SharedResult<>::run(bridge->selectProxy(QStringLiteral("DIRECT"))), clock));
    QList<std::pair<MihomoState, Millis>> seen;
    QObject::connect(&bridge->state(), &StateNotifier::changed, [&] {
      seen.append({bridge->state().value(), clock.monotonic()});
    });
    const qint64 first = *bridge->runtime().processId();
    QList<qint64> cores{first};
    proxyDisabled = 0;
    guard->calls.clear();
    log.clear();

    switch (row.cause) {
      case Cause::coreKilled: {
        qputenv("ZELK_STANDIN_FAULTS", "exit-at-start-loud=7");
        ::kill(pid_t(first), SIGKILL);
        QDeadlineTimer deadline(5000);
        while (bridge->runtime().isRunning() && !deadline.hasExpired()) test::settle(SharedResult<>(), 20);
        ASSERT_FALSE(bridge->runtime().isRunning());
        break;
      }
      case Cause::proxyTakenOver:
        *taken = true;
        break;
      case Cause::egressFailing:
        break;
    }

    for (int check = 0; check < 8 && bridge->state().value().status != MihomoStatus::error; ++check) {
      if (row.cause != Cause::coreKilled) {
        ASSERT_TRUE(test::processAlive(first)) << "the core ended before the monitor gave up";
      }
      clock.advance(ConnectionHealthMonitor::kPeriod);
      auto run = bridge->healthMonitor().checkNow();
      ASSERT_TRUE(pump(run, clock, 30000));
    }
    const MihomoState end = bridge->state().value();
    ASSERT_EQ(end.status, MihomoStatus::error) << log.join('\n').toStdString();
    ASSERT_FALSE(seen.isEmpty());
    const MihomoState& report = seen.front().first;
    EXPECT_EQ(report.status, MihomoStatus::recovering);
    EXPECT_EQ(report.errorMessage, row.recovering);
    EXPECT_EQ(report.egressFailed, row.cause == Cause::egressFailing);
    // When the monitor gave up: after its three repairs; at the check that
    // found a failure no repair can mend; once egress failed for 120 s.
    const qsizetype restarts =
        log.count(QStringLiteral("connection: Restarting the configured core after health failure"));
    const Millis borne = seen.back().second - seen.front().second;
    switch (row.cause) {
      case Cause::coreKilled:
        EXPECT_EQ(restarts, 3);
        break;
      case Cause::proxyTakenOver:
        EXPECT_EQ(restarts, 0);
        EXPECT_EQ(borne, Millis(0));
        break;
      case Cause::egressFailing:
        EXPECT_EQ(restarts, 0);
        EXPECT_GE(borne, ConnectionHealthMonitor::kEgressGrace);
        EXPECT_LT(borne, ConnectionHealthMonitor::kEgressGrace + ConnectionHealthMonitor::kPeriod);
        break;
    }
    ASSERT_TRUE(end.errorMessage.has_value());
    EXPECT_TRUE(end.errorMessage->contains(row.error)) << end.errorMessage->toStdString();
    EXPECT_FALSE(end.connectedSince.has_value());
    EXPECT_FALSE(end.tunEnabled);
    EXPECT_FALSE(log.filter(QStringLiteral("connection: Connection stopped: ")).isEmpty())
        << log.join('\n').toStdString();
    EXPECT_FALSE(bridge->healthMonitor().isRunning()) << "no check follows a give-up";

    EXPECT_EQ(proxyDisabled, row.killSwitch ? 0 : 1);
    EXPECT_EQ(guard->calls.contains(QStringLiteral("disable")), !row.killSwitch)
        << guard->calls.join(", ").toStdString();
    EXPECT_EQ(end.protectionActive, row.killSwitch);
    EXPECT_FALSE(bridge->runtime().isRunning());
    const QRegularExpression started(QStringLiteral("^mihomo: Core started pid=(\\d+)"));
    for (const QString& line : log) {
      if (const auto match = started.match(line); match.hasMatch()) cores << match.captured(1).toLongLong();
    }
    EXPECT_EQ(cores.size() > 1, row.cause == Cause::coreKilled) << "the monitor starts the core again only "
                                                                   "when it has ended";
    for (const qint64 pid : cores) EXPECT_FALSE(test::processAlive(pid)) << "core " << pid << " left running";
  }
}

}  // namespace
}  // namespace zelk

namespace zelk {
namespace {

// A core whose controller is scripted by the test and that prints a listener
// error after it came up: a later hot reload must not fail on that old line.
TEST_F(CoreProcessTest, OldErrorLinesDoNotFailALaterReload) {
  test::LocalHttpServer controller([](const test::LocalHttpServer::Request& r) -> std::optional<QByteArray> {
    if (r.method == "PUT") return test::LocalHttpServer::response(204, {});
    if (r.target == "/version") return test::LocalHttpServer::response(200, R"({"version":"scripted"})");
    return test::LocalHttpServer::response(200, R"({"mode":"rule","tun":{"enable":false}})");
  });
  QTemporaryDir bin;
  const QString core = bin.filePath(QStringLiteral("mihomo"));
  // The error line comes when the test says, through a pipe: only once the
  // start is over.
  const QString cue = bin.filePath(QStringLiteral("cue"));
  ASSERT_EQ(::mkfifo(QFile::encodeName(cue).constData(), 0600), 0);
  QFile f(core);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write("#!/bin/sh\necho 'RESTful API listening at: 127.0.0.1:1'\nread go < '" + QFile::encodeName(cue) +
          "'\necho 'External controller listen error: old failure'\nexec sleep 30\n");
  f.close();
  f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
  qputenv("TARNO_MIHOMO_PATH", core.toUtf8());
  api = std::make_unique<MihomoControllerApi>(controller.port(), QString());
  makeBridge();
  const QString plain = QStringLiteral(R"({"mixed-port":0,"mode":"rule","rules":[]})");
  await(bridge->start(plain), 20000);
  // The pipe opens for writing once the core's shell waits to read it; a
  // core that ended before that never will. Opened once: the wait may ask
  // again after it holds.
  int go = -1;
  test::waitUntil([&] {
    if (go < 0) go = ::open(QFile::encodeName(cue).constData(), O_WRONLY | O_NONBLOCK);
    return go >= 0 || !bridge->runtime().isRunning();
  });
  ASSERT_GE(go, 0) << "the scripted core ended before it read its cue:\n"
                   << bridge->runtime().recentLogs().toStdString();
  EXPECT_EQ(::write(go, "go\n", 3), 3);
  ::close(go);
  ASSERT_TRUE(
      test::waitUntil([&] { return bridge->runtime().recentLogs().contains(QLatin1String("old failure")); }));
  await(bridge->updateConfig(plain), 20000);
  EXPECT_EQ(bridge->state().value().status, MihomoStatus::connected);
}

}  // namespace
}  // namespace zelk

namespace zelk {
namespace {

TEST_F(CoreProcessTest, RulePushWithoutTheBoundaryChangesNothing) {
  makeBridge();
  auto doc = nlohmann::ordered_json::parse(config().toStdString());
  doc["rules"] = {"MATCH,Proxy"};
  await(bridge->start(QString::fromStdString(doc.dump(2))), 20000);
  QFile file(*bridge->runtime().configPath());
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  const QByteArray written = file.readAll();
  file.close();
  try {
    await(bridge->updateProcessRules({QStringLiteral("PROCESS-NAME,curl,DIRECT")}));
    FAIL() << "no error";
  } catch (const MihomoException& e) {
    EXPECT_EQ(e.message(), QStringLiteral("当前 Mihomo 配置缺少进程规则边界"));
  }
  EXPECT_EQ(bridge->state().value().status, MihomoStatus::connected);
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  EXPECT_EQ(file.readAll(), written);
}

}  // namespace
}  // namespace zelk

namespace zelk {
namespace {

// Our core refuses a whole reload over one unknown target, as a real core
// does: a pushed line aimed at a proxy the running document lacks waits for
// the next connect, and the connection stays up with the others pushed.
TEST_F(CoreProcessTest, APushedRuleWhoseTargetTheRunningCoreLacksWaitsAndTheCoreStays) {
  makeBridge();
  await(bridge->start(config()), 20000);
  const auto pid = bridge->runtime().processId();
  await(bridge->updateProcessRules({QStringLiteral("PROCESS-NAME,a,DIRECT"),
                                    QStringLiteral("PROCESS-NAME,b,Gone"),
                                    QStringLiteral("PROCESS-NAME,c,Proxy")}),
        20000);
  EXPECT_EQ(bridge->state().value().status, MihomoStatus::connected);
  EXPECT_EQ(bridge->runtime().processId(), pid);
  QFile file(*bridge->runtime().configPath());
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  const auto rules = nlohmann::ordered_json::parse(file.readAll().toStdString())["rules"];
  EXPECT_EQ(rules, nlohmann::ordered_json({"PROCESS-NAME,mihomo.exe,DIRECT", "PROCESS-NAME,mihomo,DIRECT",
                                           "PROCESS-NAME,a,DIRECT", "PROCESS-NAME,c,Proxy",
                                           "GEOSITE,private,DIRECT", "MATCH,Proxy"}));
  await(bridge->stop(), 15000);
}

// A document the running core refuses (here a rule aimed at a proxy it does
// not have) leaves that core running with the document it had: the
// connection stays up, the file on disk is the running one again, and the
// error names the core's reason. A later change still goes through.
TEST_F(CoreProcessTest, AReloadTheCoreRefusesKeepsTheRunningCoreAndSaysWhy) {
  makeBridge();
  await(bridge->start(config()), 20000);
  const auto pid = bridge->runtime().processId();
  QFile file(*bridge->runtime().configPath());
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  const QByteArray running = file.readAll();
  file.close();
  auto refused = nlohmann::ordered_json::parse(config().toStdString());
  refused["rules"] = {"PROCESS-NAME,mihomo.exe,DIRECT", "PROCESS-NAME,mihomo,DIRECT", "PROCESS-NAME,a,Gone",
                      "GEOSITE,private,DIRECT", "MATCH,Proxy"};
  try {
    await(bridge->updateConfig(QString::fromStdString(refused.dump(2))), 20000);
    FAIL() << "no error";
  } catch (const MihomoRefusedException& e) {
    EXPECT_TRUE(e.message().contains(QStringLiteral("Gone"))) << e.message().toStdString();
  }
  EXPECT_EQ(bridge->state().value().status, MihomoStatus::connected);
  EXPECT_FALSE(bridge->state().value().errorMessage);
  EXPECT_EQ(bridge->runtime().processId(), pid);
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  EXPECT_EQ(file.readAll(), running);
  file.close();
  EXPECT_EQ(bridge->runningConfiguration(), std::optional<QString>(config()));

  await(bridge->updateProcessRules({QStringLiteral("PROCESS-NAME,a,DIRECT")}), 20000);
  EXPECT_EQ(bridge->state().value().status, MihomoStatus::connected);
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  EXPECT_TRUE(file.readAll().contains("PROCESS-NAME,a,DIRECT"));
  await(bridge->stop(), 15000);
}

TEST_F(CoreProcessTest, StopWhileDisconnectedStillReleasesEverything) {
  makeBridge();
  QList<MihomoStatus> seen;
  QObject::connect(&bridge->state(), &StateNotifier::changed,
                   [&] { seen << bridge->state().value().status; });
  await(bridge->stop());
  EXPECT_EQ(guard->calls, (QStringList{"proxyOff", "disable"}));
  EXPECT_EQ(seen, (QList<MihomoStatus>{MihomoStatus::disconnecting, MihomoStatus::disconnected}));
  EXPECT_EQ(bridge->state().value(), MihomoState{});
}

}  // namespace
}  // namespace zelk
