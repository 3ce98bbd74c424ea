#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <future>
#include <string>

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

#include "core/base/fake_clock.h"
#include "host/posix/runtime_folder.h"
#include "host/posix/single_instance_guard.h"
#include "tests/support/task_runner.h"
#include "tests/support/test_env.h"

namespace zelk::host::posix {
namespace {

using Outcome = SingleInstanceGuard::Outcome;

class SingleInstance : public ::testing::Test {
 protected:
  SingleInstance() : m_folder(test::sandboxRoot() + QStringLiteral("/runtime")) {}

  // A guard whose pauses move the fake clock instead of sleeping.
  std::unique_ptr<SingleInstanceGuard> guard(std::function<void()> onPause = {}) {
    return std::make_unique<SingleInstanceGuard>(m_folder, m_clock, [this, onPause](Millis d) {
      ++m_pauses;
      m_clock.advance(d);
      if (onPause) onPause();
    });
  }

  QString m_folder;
  FakeClock m_clock;
  int m_pauses = 0;
};

TEST_F(SingleInstance, FirstCopyOwnsTheLockUntilItReleases) {
  auto first = guard();
  ASSERT_EQ(first->acquire(false), Outcome::Acquired);
  EXPECT_EQ(m_pauses, 0);

  auto second = guard();
  EXPECT_EQ(second->acquire(true), Outcome::TimedOut);
  // Polled every 100 ms for 15 s.
  EXPECT_EQ(m_pauses, 150);

  first->release();
  EXPECT_EQ(guard()->acquire(true), Outcome::Acquired);
}

TEST_F(SingleInstance, WaitingCopyTakesOverWhenTheRunningOneEnds) {
  auto first = guard();
  ASSERT_EQ(first->acquire(false), Outcome::Acquired);
  auto waiting = guard([&]() {
    if (m_pauses == 3) first->release();
  });
  EXPECT_EQ(waiting->acquire(true), Outcome::Acquired);
  EXPECT_EQ(m_pauses, 3);
}

TEST_F(SingleInstance, ReleaseLeavesNoFileAndAWaiterNeverSharesTheLock) {
  auto first = guard();
  ASSERT_EQ(first->acquire(false), Outcome::Acquired);
  std::unique_ptr<SingleInstanceGuard> third;
  // The waiting copy opened the file before the first copy ended; a third
  // copy starts in between and takes the lock on the new file.
  auto waiting = guard([&]() {
    if (m_pauses != 1) return;
    first->release();
    EXPECT_FALSE(QFile::exists(SingleInstanceGuard::lockPath(m_folder)));
    third = guard();
    EXPECT_EQ(third->acquire(true), Outcome::Acquired);
  });
  EXPECT_EQ(waiting->acquire(true), Outcome::TimedOut) << "two copies held the lock";
  waiting.reset();
  EXPECT_TRUE(QFile::exists(SingleInstanceGuard::lockPath(m_folder))) << "only the holder removes the file";
  third.reset();
  EXPECT_FALSE(QFile::exists(SingleInstanceGuard::lockPath(m_folder)));
}

TEST_F(SingleInstance, NoUsableFolderRefusesTheStart) {
  SingleInstanceGuard none(QString(), m_clock);
  EXPECT_EQ(none.acquire(false), Outcome::Unavailable);
  SingleInstanceGuard missing(m_folder + QStringLiteral("/does/not/exist"), m_clock);
  EXPECT_EQ(missing.acquire(false), Outcome::Unavailable);
}

TEST_F(SingleInstance, RunningCopyAnswersRequestsOverItsSocket) {
  auto running = guard();
  ASSERT_EQ(running->acquire(false), Outcome::Acquired);
  EXPECT_EQ(SingleInstanceGuard::send(m_folder, "activate", Millis(500)), -1) << "nobody listens yet";

  int activations = 0;
  int updateWords = 0;
  ASSERT_TRUE(running->listen([&]() { return ++activations, 1; }, []() { return 0; },
                              [&]() { return ++updateWords, 1; }));
  struct stat st {};
  ASSERT_EQ(::stat(QFile::encodeName(SingleInstanceGuard::socketPath(m_folder)).constData(), &st), 0);
  EXPECT_EQ(st.st_mode & 077, 0u) << "only the user may connect";

  // The sender blocks, as a second start does; the running copy answers from its event loop.
  const auto ask = [&](const char* request) {
    auto answer = std::async(std::launch::async, [&, request]() {
      return SingleInstanceGuard::send(m_folder, request, Millis(3000));
    });
    while (answer.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready) test::drainEvents();
    return answer.get();
  };
  EXPECT_EQ(ask("activate"), 1);
  EXPECT_EQ(ask("shutdownForUpdate"), 0);
  EXPECT_EQ(ask("somethingElse"), -1);
  EXPECT_EQ(activations, 1);
  // The copy a self-update started says it is up.
  EXPECT_EQ(ask("updateStarted"), 1);
  EXPECT_EQ(updateWords, 1);
  EXPECT_EQ(activations, 1);
}

TEST(RuntimeFolder, UsesOnlyAPrivateFolder) {
  const QString runtime = test::sandboxRoot() + QStringLiteral("/runtime");
  EXPECT_EQ(privateRuntimeFolder(), runtime) << "the sandbox's runtime folder is 0700";

  // A folder others may enter is not used; the fallback is private and in the
  // user's own cache folder, where no other account can make it first.
  const QString open = test::sandboxRoot() + QStringLiteral("/open");
  QDir().mkpath(open);
  ::chmod(QFile::encodeName(open).constData(), 0755);
  qputenv("XDG_RUNTIME_DIR", QFile::encodeName(open));
  const QString fallback = privateRuntimeFolder();
  EXPECT_EQ(fallback, QFile::decodeName(qgetenv("XDG_CACHE_HOME")) + QStringLiteral("/zelk-runtime"));
  struct stat st {};
  ASSERT_EQ(::lstat(QFile::encodeName(fallback).constData(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 077, 0u);

  // Nor a link to a private folder.
  const QString link = test::sandboxRoot() + QStringLiteral("/link");
  ASSERT_TRUE(QFile::link(runtime, link));
  qputenv("XDG_RUNTIME_DIR", QFile::encodeName(link));
  EXPECT_EQ(privateRuntimeFolder(), fallback);
}

// What may already stand where the fallback goes: ours with wider rights is
// made private; a link or another account's folder is never used.
TEST(RuntimeFolder, TheFallbackIsRepairedOrRefused) {
  qputenv("XDG_RUNTIME_DIR", "");
  const QString cache = test::sandboxRoot() + QStringLiteral("/cache");
  qputenv("XDG_CACHE_HOME", QFile::encodeName(cache));
  const QString fallback = cache + QStringLiteral("/zelk-runtime");
  const QByteArray path = QFile::encodeName(fallback);
  const QString elsewhere = test::sandboxRoot() + QStringLiteral("/elsewhere");
  ASSERT_TRUE(QDir().mkpath(elsewhere));
  ::chmod(QFile::encodeName(elsewhere).constData(), 0700);
  struct Row {
    const char* name;
    std::function<void()> prepare;
    bool used;
  };
  const Row rows[] = {
      {"missing, with no cache folder yet", [] {}, true},
      {"ours, open to others",
       [&] {
         ::mkdir(path.constData(), 0700);
         ::chmod(path.constData(), 0777);
       },
       true},
      {"a link to a private folder of ours", [&] { ASSERT_TRUE(QFile::link(elsewhere, fallback)); }, false},
      // Only root can make a folder another account owns.
      {"another account's",
       [&] {
         ::mkdir(path.constData(), 0700);
         ASSERT_EQ(::chown(path.constData(), 65534, 65534), 0);
       },
       false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    if (std::string(row.name) == "another account's" && ::getuid() != 0) continue;
    QDir(cache).removeRecursively();
    if (std::string(row.name).find("missing") == std::string::npos) {
      ASSERT_TRUE(QDir().mkpath(cache));
    }
    row.prepare();
    EXPECT_EQ(privateRuntimeFolder(), row.used ? fallback : QString());
    if (row.used) {
      struct stat st {};
      ASSERT_EQ(::lstat(path.constData(), &st), 0);
      EXPECT_TRUE(S_ISDIR(st.st_mode));
      EXPECT_EQ(st.st_mode & 0777, 0700u);
    }
  }
}

}  // namespace
}  // namespace zelk::host::posix
