/*
 * Runs the process runtime against real child processes, with a shell script in place of the core.
 * A test writes the script, puts its path in TARNO_MIHOMO_PATH and then starts the runtime, which
 * the fixture builds on first use. Output and exits arrive through the event loop, so the waits
 * keep pumping events until a real five-second deadline. The runtime's own time comes from a fake
 * clock that moves only when a test advances it.
 */
#include <signal.h>

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "core/base/fake_clock.h"
#include "core/mihomo/mihomo_exceptions.h"
#include "core/mihomo/mihomo_process_runtime.h"
#include "tests/support/task_runner.h"

namespace zelk {
namespace {

// A stand-in core: a shell script that prints what the test wants and waits.
class ProcessRuntimeTest : public ::testing::Test {
 protected:
  // Writes the executable and returns its path. The closing exec replaces the shell with sleep
  // under the same process id, so the script stays alive for 30 seconds unless the body exits
  // first.
  QString script(const QByteArray& body) {
    const QString path = dir.filePath(QStringLiteral("bin/mihomo"));
    QDir().mkpath(dir.filePath(QStringLiteral("bin")));
    QFile f(path);
    f.open(QIODevice::WriteOnly);
    f.write("#!/bin/sh\n" + body + "\nexec sleep 30\n");
    f.close();
    f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    return path;
  }
  // Built on first use so that a test can prepare the environment beforehand; after
  // m_runtime.reset() the next call makes a fresh one. All folders lie inside the temporary
  // directory, and "none" is never created.
  MihomoProcessRuntime& runtime() {
    if (!m_runtime) {
      MihomoProcessRuntime::Options o;
      o.dataFolder = dir.filePath(QStringLiteral("data"));
      o.programFolder = dir.filePath(QStringLiteral("program"));
      o.shippedDataRoots = {dir.filePath(QStringLiteral("none"))};
      m_runtime = std::make_unique<MihomoProcessRuntime>(
          [this](LogLevel level, const QString&, const QString& line) {
            log.append({level, line});
          },
          nullptr, clock, o);
    }
    return *m_runtime;
  }
  // Returns quietly when the deadline passes, so the caller's own checks must catch missing lines.
  void waitForLines(int count) {
    QDeadlineTimer deadline(5000);
    while (runtime().lineMark() < quint64(count) && !deadline.hasExpired())
      test::settle(SharedResult<>(), 10);
  }
  void TearDown() override {
    // The core must be stopped while the event loop can still be pumped. The variable belongs to
    // the whole test program and would otherwise reach the next test.
    if (m_runtime) test::await(m_runtime->stop());
    qunsetenv("TARNO_MIHOMO_PATH");
  }

  QTemporaryDir dir;
  FakeClock clock;
  QList<std::pair<LogLevel, QString>> log;
  // Declared last, so it is destroyed first: its log callback writes to the list above.
  std::unique_ptr<MihomoProcessRuntime> m_runtime;
};

TEST_F(ProcessRuntimeTest, ExecutableLookupTrimsTheVariableAndSkipsMissingFiles) {
  const QString core = script("true");
  qputenv("TARNO_MIHOMO_PATH", ("  " + core + "  ").toUtf8());
  EXPECT_EQ(runtime().executablePath(), core);

  m_runtime.reset();
  qputenv("TARNO_MIHOMO_PATH", dir.filePath(QStringLiteral("missing")).toUtf8());
  // Next candidate: the installation's asset folder under the program's folder,
  // never the working folder.
  const QString assets = dir.filePath(QStringLiteral("program/data/app_assets/assets/mihomo"));
  QDir().mkpath(assets);
  QFile::copy(core, assets + "/mihomo");
  EXPECT_EQ(runtime().executablePath(), assets + "/mihomo");

  m_runtime.reset();
  QFile::remove(assets + "/mihomo");
  // The working folder now holds a file named mihomo, so a lookup that tried relative paths would
  // find it and fail the next check.
  QDir::setCurrent(dir.filePath(QStringLiteral("bin")));
  EXPECT_FALSE(runtime().executablePath().has_value());
  try {
    test::await(runtime().start(QStringLiteral("{}")));
    FAIL() << "no error";
  } catch (const MihomoUnavailableException& e) {
    EXPECT_EQ(e.message(), MihomoUnavailableException::coreMissing());
  }
}

TEST_F(ProcessRuntimeTest, OutputIsKeptBoundedLeveledAndDecodedLeniently) {
  qputenv("TARNO_MIHOMO_PATH", script("i=1; while [ $i -le 81 ]; do echo \"line $i\"; i=$((i+1)); done\n"
                                      "printf '   \\n'\n"
                                      "printf 'bad \\377\\376 bytes\\r\\n'\n"
                                      "echo 'level=error msg=\"x\"' 1>&2\n"
                                      "echo 'level=warning msg=\"too many open streams\"'\n"
                                      "echo 'RESTful API listening at: 127.0.0.1:1'")
                                   .toUtf8());
  test::await(runtime().start(QStringLiteral(R"({"mixed-port":0})")));
  EXPECT_EQ(runtime().isRunning(), true);
  waitForLines(85);
  const QStringList kept = runtime().keptLines();
  ASSERT_EQ(kept.size(), 80);
  EXPECT_EQ(kept.first(), QStringLiteral("line 6"));
  EXPECT_TRUE(kept.contains(QStringLiteral("bad \uFFFD\uFFFD bytes"))) << "reading goes on past bad bytes";
  EXPECT_TRUE(runtime().listenersReady());
  EXPECT_EQ(runtime().recentStreamLimitErrors(), 1);
  // The warning is 31 seconds old after this step and falls out of the recent count, without any
  // real waiting.
  clock.advance(Millis(31000));
  EXPECT_EQ(runtime().recentStreamLimitErrors(), 0);
  // A line that was never logged also yields Info, so the Error and Warning checks below fail for
  // a missing line as well as for a wrong level.
  const auto levelOf = [&](const QString& line) {
    for (const auto& [level, text] : log) {
      if (text == line) return level;
    }
    return LogLevel::Info;
  };
  EXPECT_EQ(levelOf(QStringLiteral("level=error msg=\"x\"")), LogLevel::Error);
  EXPECT_EQ(levelOf(QStringLiteral("level=warning msg=\"too many open streams\"")), LogLevel::Warning);
  EXPECT_EQ(runtime().keptLinesSince(runtime().lineMark()), QStringList());

  try {
    test::await(runtime().start(QStringLiteral("{}")));
    FAIL() << "no error";
  } catch (const MihomoStartException& e) {
    EXPECT_EQ(e.message(), MihomoStartException::alreadyRunning());
  }
  // The refused second start must leave the first core running.
  EXPECT_TRUE(runtime().isRunning());
  const QFile config(*runtime().configPath());
  EXPECT_EQ(config.permissions() & (QFileDevice::ReadGroup | QFileDevice::ReadOther),
            QFileDevice::Permissions());
}

TEST_F(ProcessRuntimeTest, CrashIsLoggedAndTheDeadProcessIsNotSignalled) {
  // The body exits before the closing sleep is reached, so the core ends by itself with code 3.
  qputenv("TARNO_MIHOMO_PATH", script("echo started; exit 3").toUtf8());
  test::await(runtime().start(QStringLiteral("{}")));
  const qint64 pid = *runtime().processId();
  QDeadlineTimer deadline(5000);
  while (runtime().isRunning() && !deadline.hasExpired()) test::settle(SharedResult<>(), 10);
  EXPECT_FALSE(runtime().isRunning());
  EXPECT_TRUE(runtime().keptLines().contains(QStringLiteral("Mihomo exited with code 3")));
  EXPECT_TRUE(
      log.contains({LogLevel::Error, QStringLiteral("Core exited unexpectedly pid=%1 exitCode=3").arg(pid)}));
  // The fake clock is not advanced here, so a stop that waited for the dead process to end would
  // not be released by its time limit.
  test::await(runtime().stop());
}

TEST_F(ProcessRuntimeTest, AStopOutlivingItsRuntimeEndsWithoutTouchingIt) {
  qputenv("TARNO_MIHOMO_PATH", script("echo started").toUtf8());
  test::await(runtime().start(QStringLiteral("{}")));
  // Running the stop into a shared result starts it now and keeps its outcome readable after the
  // runtime is gone.
  const SharedResult<> stopping = SharedResult<>::run(runtime().stop());
  // Destroyed while the stop waits for the core to end: the core goes with the
  // runtime, and only the wait's time limit is left to wake the stop.
  m_runtime.reset();
  // Both waits are added together so that the time limit has passed whichever one the stop is in.
  clock.advance(MihomoProcessRuntime::kTerminateWait + MihomoProcessRuntime::kKillWait);
  test::drainEvents();
  EXPECT_TRUE(stopping.isDone());
}

TEST_F(ProcessRuntimeTest, CoreEndsWithTheProgramThatStartedIt) {
  const QString pidFile = dir.filePath(QStringLiteral("core.pid"));
  // $$ is the shell's process id, and exec keeps it, so the file names the process that later runs
  // sleep. A file is needed because the child's memory is not visible to the test that reads it
  // afterwards.
  qputenv("TARNO_MIHOMO_PATH", script("echo $$ > '" + pidFile.toUtf8() + "'").toUtf8());
  // The program is a child that starts the core and then dies without
  // stopping it, as a crashed program would.
  EXPECT_EXIT(
      {
        test::await(runtime().start(QStringLiteral("{}")));
        QDeadlineTimer deadline(5000);
        while (!QFile::exists(pidFile) && !deadline.hasExpired()) test::settle(SharedResult<>(), 10);
        _exit(QFile::exists(pidFile) ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  QFile file(pidFile);
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  const pid_t core = file.readAll().trimmed().toInt();
  // Text that is not a number converts to 0, and kill with 0 would address the test's own process
  // group instead of one core.
  ASSERT_GT(core, 0);
  // Signal 0 delivers nothing and only asks whether the process exists. The script would sleep for
  // 30 seconds on its own, so its end within five shows that something ended it.
  QDeadlineTimer deadline(5000);
  while (::kill(core, 0) == 0 && !deadline.hasExpired()) test::settle(SharedResult<>(), 10);
  EXPECT_NE(::kill(core, 0), 0) << "the core outlived the program that started it";
}

TEST_F(ProcessRuntimeTest, OutputWithoutLineBreaksIsCut) {
  // 200 000 characters and no line break.
  qputenv("TARNO_MIHOMO_PATH", script("head -c 200000 /dev/zero | tr '\\0' x").toUtf8());
  test::await(runtime().start(QStringLiteral("{}")));
  // Three lines can appear only if the runtime cuts the unbroken text itself, since the script
  // never prints a line break.
  waitForLines(3);
  const QStringList kept = runtime().keptLines();
  ASSERT_GE(kept.size(), 3);
  for (const QString& line : kept) EXPECT_LE(line.size(), MihomoProcessRuntime::kMaxPartialLine);
}

// There is no written config to replace before the first start, so the call throws directly, with
// no result to await.
TEST_F(ProcessRuntimeTest, ReplaceConfigNeedsAStartFirst) {
  try {
    runtime().replaceConfig(QStringLiteral("{}"));
    FAIL() << "no error";
  } catch (const MihomoStartException& e) {
    EXPECT_EQ(e.message(), MihomoStartException::configNotWritten());
  }
}

}  // namespace
}  // namespace zelk
