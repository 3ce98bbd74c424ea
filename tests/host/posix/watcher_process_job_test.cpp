#include <signal.h>
#include <sys/wait.h>

#include <QProcess>

#include <gtest/gtest.h>

#include "host/posix/watcher_process_job.h"

namespace zelk::host::posix {
namespace {

// A process of the test's own (so the test can see it end), standing in for
// the proxy core that the application hands to the host.
std::unique_ptr<QProcess> startSleeper() {
  auto process = std::make_unique<QProcess>();
  process->start(QStringLiteral("sleep"), {QStringLiteral("60")});
  EXPECT_TRUE(process->waitForStarted());
  return process;
}

bool endsKilled(QProcess& process) {
  return process.waitForFinished(5000) && process.exitStatus() == QProcess::CrashExit;
}

TEST(WatcherProcessJob, ClosingTheJobEndsWatchedProcesses) {
  auto first = startSleeper();
  auto second = startSleeper();
  auto unwatched = startSleeper();
  {
    WatcherProcessJob job;
    EXPECT_EQ(job.watch(static_cast<std::int32_t>(first->processId())), 0u);
    EXPECT_EQ(job.watch(static_cast<std::int32_t>(second->processId())), 0u);
    EXPECT_EQ(first->state(), QProcess::Running);
  }
  EXPECT_TRUE(endsKilled(*first));
  EXPECT_TRUE(endsKilled(*second));
  EXPECT_EQ(unwatched->state(), QProcess::Running);
  unwatched->kill();
  unwatched->waitForFinished();
}

TEST(WatcherProcessJob, EndedProcessIsRefused) {
  auto ended = startSleeper();
  const auto pid = static_cast<std::int32_t>(ended->processId());
  ended->kill();
  ASSERT_TRUE(ended->waitForFinished());  // reaped: the pid names no process now
  WatcherProcessJob job;
  EXPECT_EQ(job.watch(pid), static_cast<std::uint32_t>(ESRCH));
  EXPECT_EQ(job.watch(999'999'999), static_cast<std::uint32_t>(ESRCH));
  EXPECT_EQ(job.watcherPid(), -1) << "no watcher for nothing to watch";
}

TEST(WatcherProcessJob, AKilledWatcherIsReplaced) {
  auto first = startSleeper();
  auto second = startSleeper();
  WatcherProcessJob job;
  ASSERT_EQ(job.watch(static_cast<std::int32_t>(first->processId())), 0u);
  const pid_t watcher = job.watcherPid();
  ASSERT_GT(watcher, 0);
  ::kill(watcher, SIGKILL);
  ::waitpid(watcher, nullptr, 0);  // what close() would do; keeps the pid from being reused meanwhile
  EXPECT_EQ(job.watch(static_cast<std::int32_t>(second->processId())), 0u);
  EXPECT_NE(job.watcherPid(), watcher);
  job.close();
  EXPECT_TRUE(endsKilled(*second));
  first->kill();
  first->waitForFinished();
}

}  // namespace
}  // namespace zelk::host::posix
