#include <signal.h>

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

#include <gtest/gtest.h>

#include "host/posix/single_instance_guard.h"
#include "tests/support/test_env.h"

namespace zelk::host {
namespace {

// The built Zelk program, copied with the probe as its data/app.so (the host
// finds its data folder beside its own executable).
class HostProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    m_bin = test::sandboxRoot() + QStringLiteral("/bin");
    ASSERT_TRUE(QDir().mkpath(m_bin + QStringLiteral("/data")));
    ASSERT_TRUE(QFile::copy(QStringLiteral(ZELK_HOST_PROGRAM), program()));
    ASSERT_TRUE(QFile::copy(QStringLiteral(ZELK_PROBE_APP), m_bin + QStringLiteral("/data/app.so")));
  }
  void TearDown() override {
    for (auto& p : m_started) {
      if (p->state() != QProcess::NotRunning) {
        p->kill();
        p->waitForFinished();
      }
    }
  }

  QString program() const { return m_bin + QStringLiteral("/Zelk"); }

  // `outputFile`: the program's standard output and error go there, appended,
  // as a self-update starts it.
  QProcess& start(const QStringList& args, const QString& path = {}, const QString& outputFile = {}) {
    auto process = std::make_unique<QProcess>();
    if (!outputFile.isEmpty()) {
      process->setStandardOutputFile(outputFile, QIODevice::Append);
      process->setStandardErrorFile(outputFile, QIODevice::Append);
    }
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Never the machine's real system bus.
    env.insert(QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS"),
               QStringLiteral("unix:path=%1/no-bus").arg(test::sandboxRoot()));
    process->setProcessEnvironment(env);
    process->start(path.isEmpty() ? program() : path, args);
    EXPECT_TRUE(process->waitForStarted());
    m_started.push_back(std::move(process));
    return *m_started.back();
  }

  // Reads the program's output until `line` appears; all lines so far.
  static QStringList readUntil(QProcess& process, const QString& line, int limitMs = 10000) {
    QStringList lines;
    QByteArray pending;
    QDeadlineTimer deadline(limitMs);
    while (!deadline.hasExpired()) {
      pending += process.readAllStandardOutput();
      while (pending.contains('\n')) {
        const qsizetype end = pending.indexOf('\n');
        lines << QString::fromUtf8(pending.left(end));
        pending.remove(0, end + 1);
        if (lines.last() == line) return lines;
      }
      if (process.state() == QProcess::NotRunning) break;
      process.waitForReadyRead(100);
    }
    ADD_FAILURE() << "no line \"" << line.toStdString()
                  << "\" in: " << lines.join(QLatin1Char('\n')).toStdString()
                  << "\nstderr: " << process.readAllStandardError().toStdString();
    return lines;
  }

  static QString runtimeFolder() { return test::sandboxRoot() + QStringLiteral("/runtime"); }
  // Waits until `process` holds the single-instance lock file open: it has
  // met the running copy's lock and is in its loop. False when it ends first.
  static bool reachesTheLock(QProcess& process, int limitMs = 10000) {
    const QString lock = posix::SingleInstanceGuard::lockPath(runtimeFolder());
    const QDir fds(QStringLiteral("/proc/%1/fd").arg(process.processId()));
    QDeadlineTimer deadline(limitMs);
    while (!deadline.hasExpired()) {
      for (const QFileInfo& fd : fds.entryInfoList(QDir::Files | QDir::System | QDir::NoDotAndDotDot)) {
        if (fd.symLinkTarget() == lock) return true;
      }
      if (process.waitForFinished(20)) return false;
    }
    return false;
  }
  static int sendToRunning(const char* request) {
    return posix::SingleInstanceGuard::send(runtimeFolder(), request, Millis(5000));
  }

  QString m_bin;
  std::vector<std::unique_ptr<QProcess>> m_started;
};

TEST_F(HostProgram, LoadsTheAppWithItsArgumentsAndAnswersEveryChannel) {
  QProcess& host =
      start({QStringLiteral("--updated"), QStringLiteral("代理"), QStringLiteral("--probe-channels")});
  const QStringList lines = readUntil(host, QStringLiteral("done"));
  EXPECT_EQ(lines.join(QLatin1Char('\n')).toStdString(),
            (QStringList{
                "args: --updated|代理|--probe-channels",
                "window: hidden data: data",
                "disable -> ok null",
                "isTunReady -> ok false",
                "enable -> error tun_guard_failed The TUN device name cannot be used in a firewall rule",
                "enable -> error tun_guard_arguments Missing TUN adapter or core path",
                "setNeeded -> error power_arguments Expected a boolean",
                "setNeeded -> error power_request Power request failed: 111",
                "watchProcess -> error network_sharing Sharing setup failed: 87",
                "ready -> ok false",
                "show -> not implemented",
                "update -> ok null",
                "done",
            }
                 .join(QLatin1Char('\n'))
                 .toStdString()));
  // The app destroyed the window: the program ends normally.
  ASSERT_TRUE(host.waitForFinished(10000));
  EXPECT_EQ(host.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(host.exitCode(), 0);
}

TEST_F(HostProgram, SecondStartActivatesTheRunningCopyAndExits) {
  QProcess& first = start({QStringLiteral("--probe-wait")});
  readUntil(first, QStringLiteral("ready -> ok false"));

  QProcess& second = start({QStringLiteral("--probe-wait")});
  ASSERT_TRUE(second.waitForFinished(10000));
  EXPECT_EQ(second.exitCode(), 0);
  EXPECT_TRUE(second.readAllStandardOutput().isEmpty()) << "the second copy never loads the app";
  readUntil(first, QStringLiteral("call activate"));

  // The installer's request shuts the running copy down through the app.
  EXPECT_EQ(sendToRunning("shutdownForUpdate"), 1);
  readUntil(first, QStringLiteral("call shutdownForUpdate"));
  ASSERT_TRUE(first.waitForFinished(10000));
  EXPECT_EQ(first.exitCode(), 0);
}

TEST_F(HostProgram, WaitForRestartWaitsForTheRunningCopyToEnd) {
  QProcess& first = start({QStringLiteral("--probe-wait")});
  readUntil(first, QStringLiteral("ready -> ok false"));

  QProcess& next = start({QStringLiteral("--wait-for-restart"), QStringLiteral("--connect-after-elevation"),
                          QStringLiteral("--probe-wait")});
  ASSERT_TRUE(reachesTheLock(next)) << "it waits instead of activating";
  EXPECT_EQ(sendToRunning("shutdownForUpdate"), 1);
  const QStringList firstLines = readUntil(first, QStringLiteral("call shutdownForUpdate"));
  EXPECT_FALSE(firstLines.contains(QStringLiteral("call activate")));
  ASSERT_TRUE(first.waitForFinished(10000));

  const QStringList lines = readUntil(next, QStringLiteral("ready -> ok false"));
  EXPECT_EQ(lines.value(0),
            QStringLiteral("args: --wait-for-restart|--connect-after-elevation|--probe-wait"));
  EXPECT_EQ(sendToRunning("shutdownForUpdate"), 1);
  ASSERT_TRUE(next.waitForFinished(10000));
  EXPECT_EQ(next.exitCode(), 0);
}

// The copy a self-update started writes into the update's log until it has
// taken over from the old copy, and nothing after that.
TEST_F(HostProgram, AnUpdatedCopyLeavesTheInstallLogOnceItHasTakenOver) {
  QProcess& old = start({QStringLiteral("--probe-wait")});
  readUntil(old, QStringLiteral("ready -> ok false"));

  const QString log = test::sandboxRoot() + QStringLiteral("/install.log");
  QProcess& next = start({QStringLiteral("--wait-for-restart"), QStringLiteral("--updated"),
                          QStringLiteral("--confirm-update"), QStringLiteral("--probe-wait")},
                         {}, log);
  readUntil(old, QStringLiteral("call updateStarted"));
  ASSERT_TRUE(reachesTheLock(next)) << "it waits for the old copy to end";
  EXPECT_EQ(sendToRunning("shutdownForUpdate"), 1);
  ASSERT_TRUE(old.waitForFinished(10000));

  // Now the running copy, once it listens: what it says goes nowhere.
  const QString socket = posix::SingleInstanceGuard::socketPath(runtimeFolder());
  QDeadlineTimer deadline(10000);
  while (!QFile::exists(socket) && next.state() == QProcess::Running && !deadline.hasExpired())
    next.waitForFinished(50);
  EXPECT_EQ(sendToRunning("shutdownForUpdate"), 1);
  ASSERT_TRUE(next.waitForFinished(10000));
  EXPECT_EQ(next.exitCode(), 0);
  QFile file(log);
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  const QByteArray written = file.readAll();
  EXPECT_TRUE(written.contains("args: --wait-for-restart|--updated|--confirm-update|--probe-wait"))
      << written.toStdString();
  EXPECT_FALSE(written.contains("call shutdownForUpdate")) << written.toStdString();
}

TEST_F(HostProgram, WatchedProcessEndsWhenTheHostIsKilled) {
  QProcess victim;
  victim.start(QStringLiteral("sleep"), {QStringLiteral("60")});
  ASSERT_TRUE(victim.waitForStarted());
  QProcess& host = start({QStringLiteral("--probe-watch=%1").arg(victim.processId())});
  readUntil(host, QStringLiteral("watchProcess -> ok null"));

  ::kill(static_cast<pid_t>(host.processId()), SIGKILL);
  ASSERT_TRUE(host.waitForFinished(5000));
  ASSERT_TRUE(victim.waitForFinished(5000)) << "the watched process outlived the host";
  EXPECT_EQ(victim.exitStatus(), QProcess::CrashExit);
}

TEST_F(HostProgram, ExitsWithOneWhenTheAppCannotStart) {
  struct Case {
    const char* name;
    QStringList args;
    bool removeApp;
    const char* message;
  };
  const Case cases[] = {
      {"entry point fails", {QStringLiteral("--probe-fail")}, false, "entry point failed with code 7"},
      {"no app.so", {}, true, "cannot load"},
  };
  for (const auto& c : cases) {
    if (c.removeApp) QFile::remove(m_bin + QStringLiteral("/data/app.so"));
    QProcess& host = start(c.args);
    ASSERT_TRUE(host.waitForFinished(10000)) << c.name;
    EXPECT_EQ(host.exitCode(), 1) << c.name;
    EXPECT_TRUE(host.readAllStandardError().contains(c.message)) << c.name;
  }
}

TEST_F(HostProgram, RealAppStaysUpAndKeepsTheProgramSingle) {
  QProcess& running = start({}, QStringLiteral(ZELK_HOST_PROGRAM));
  // The socket is opened only after the window was created and app.so started.
  const QString socket = posix::SingleInstanceGuard::socketPath(runtimeFolder());
  QDeadlineTimer deadline(10000);
  while (!QFile::exists(socket) && running.state() == QProcess::Running && !deadline.hasExpired()) {
    running.waitForFinished(50);
  }
  ASSERT_TRUE(QFile::exists(socket)) << running.readAllStandardError().toStdString();

  QProcess& second = start({}, QStringLiteral(ZELK_HOST_PROGRAM));
  ASSERT_TRUE(second.waitForFinished(10000));
  EXPECT_EQ(second.exitCode(), 0);
  EXPECT_EQ(running.state(), QProcess::Running);
}

}  // namespace
}  // namespace zelk::host
