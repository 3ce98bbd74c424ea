/*
 * Exercises how UpdateManager shares checks, runs one download at a time, reuses a prepared
 * package, cancels, and installs. The fake updater leaves checks, downloads, verifications and the
 * hand-off open, so a test ends them one by one and looks at the manager in between. An
 * installation passes a preflight, the download, the verification, a second preflight, the before
 * hook and then the hand-off. Tests must finish these steps in that order, since a step's entry in
 * the fake's lists exists only once the manager has got there.
 */
#include <gtest/gtest.h>

#include <QSignalSpy>

#include "core/base/error_text.h"
#include "core/diagnostics/connection_log.h"
#include "features/update/services/update_manager.h"
#include "tests/features/update/support/fake_updater.h"
#include "tests/support/task_runner.h"

namespace zelk {
namespace {

using test::FakeUpdater;
using test::release;

// Wraps the text in the updater's own error type, which the log test later looks for by name. The
// texts are read as UTF-8 because some are Chinese.
std::exception_ptr failure(const char* text) {
  return std::make_exception_ptr(UpdateError(QString::fromUtf8(text)));
}

struct ManagerRig {
  FakeUpdater updater;
  QStringList calls;
  // Complete by default, so the before hook lets an installation straight through. A test that
  // needs to act while the hook is running replaces it with an open result.
  SharedResult<> beforeResult = SharedResult<>::completed();
  UpdateManager manager{updater,
                        [this](const UpdateInfo& info) {
                          // Noted before the result is returned, so the entry shows that the hook
                          // was reached even when it then fails.
                          calls.append(QStringLiteral("before ") + info.latestVersion);
                          return beforeResult;
                        },
                        [this] {
                          calls.append(QStringLiteral("after"));
                          return SharedResult<>::completed();
                        }};
};

TEST(UpdateManagerTest, ChecksShareOneRequestUntilItEnds) {
  ManagerRig rig;
  auto a = rig.manager.check();
  auto b = rig.manager.check();
  EXPECT_EQ(rig.updater.checks.size(), 1);
  rig.updater.checks[0].fail(failure("offline"));
  // One failed request reaches both callers that shared it.
  EXPECT_TRUE(a.isFailed() && b.isFailed());
  auto c = rig.manager.check();
  EXPECT_EQ(rig.updater.checks.size(), 2) << "a failed check leaves the slot empty";
  rig.updater.checks[1].complete(release("2"));
  // A successful answer empties the slot too: the manager itself sets no minimum time between
  // checks.
  rig.manager.check();
  EXPECT_EQ(rig.updater.checks.size(), 3);
}

TEST(UpdateManagerTest, OneDownloadPerIdentityAndAPreparedFileIsReused) {
  ManagerRig rig;
  const UpdateInfo two = release("2");
  auto first = rig.manager.download(two);
  auto joined = rig.manager.download(two);
  EXPECT_EQ(rig.updater.downloads.size(), 1);
  EXPECT_TRUE(rig.manager.isRunning(two));
  // A different release is refused at once rather than queued or swapped in.
  auto other = rig.manager.download(release("3"));
  ASSERT_TRUE(other.isFailed());
  EXPECT_EQ(errorText(other.error()), "另一个版本正在下载，请稍后重试");
  EXPECT_TRUE(rig.manager.isRunning(two)) << "the running one is untouched";

  rig.updater.downloads[0].complete(QStringLiteral("/u/zelk-1/Zelk-Setup.tar.gz"));
  EXPECT_EQ(first.get(), joined.get());
  EXPECT_TRUE(rig.manager.isPrepared(two));
  // The fake only ever reported the starting progress, so these final figures are set when the
  // download ends. The 10 matches the size given by release().
  EXPECT_EQ(rig.manager.progressFor(two), (UpdateProgress{UpdatePhase::done, 10, 10, 0, std::nullopt}));
  auto again = rig.manager.download(two);
  EXPECT_EQ(again.get(), "/u/zelk-1/Zelk-Setup.tar.gz");
  EXPECT_EQ(rig.updater.downloads.size(), 1) << "no traffic for a prepared release";

  // Allowed now because nothing is running any more. The kept folder is the parent of the prepared
  // file: "/u/zelk-1/Zelk-Setup.tar.gz" gives "/u/zelk-1".
  rig.manager.download(release("3"));
  EXPECT_EQ(rig.updater.keeps.last(), "/u/zelk-1") << "the prepared package's folder is kept";
  // Progress belongs to one release at a time, and the new download has taken the place of release
  // 2.
  EXPECT_FALSE(rig.manager.progressFor(two));
}

TEST(UpdateManagerTest, CancelEndsInIdleOnceTheWorkStops) {
  ManagerRig rig;
  const UpdateInfo two = release("2");
  auto running = rig.manager.download(two);
  QList<UpdatePhase> seen;
  QObject::connect(&rig.manager, &UpdateManager::changed, [&] {
    // Reads the phase while the signal is being sent, which catches phases that are gone again by
    // the time the test could look.
    if (auto p = rig.manager.progressFor(two)) seen.append(p->phase);
  });
  rig.manager.cancelDownload();
  // Cancelling only marks the handle; the download has to notice it and end by itself, which the
  // failure below plays.
  EXPECT_TRUE(rig.updater.handles[0]->isCancelled());
  EXPECT_TRUE(rig.manager.isRunning(two)) << "idle only once the download ends";
  rig.updater.downloads[0].fail(failure("下载已取消"));
  EXPECT_TRUE(running.isFailed());
  // The failed phase shows briefly before the cancelled task is cleared, so listeners do see it.
  EXPECT_TRUE(seen.contains(UpdatePhase::failed));
  EXPECT_FALSE(rig.manager.progressFor(two));
  EXPECT_FALSE(rig.manager.hasActiveTask());

  // A failed release is cleared at once when nothing runs.
  rig.manager.download(two);
  rig.updater.downloads[1].fail(failure("HTTP 404"));
  // Without a cancel, a failed release stays the active task even though nothing is running.
  EXPECT_TRUE(rig.manager.hasActiveTask());
  rig.manager.cancelDownload();
  EXPECT_FALSE(rig.manager.hasActiveTask());
  EXPECT_FALSE(rig.manager.activeInfo());
}

TEST(UpdateManagerTest, InstallRunsTheHooksAroundTheHandOff) {
  ManagerRig rig;
  const UpdateInfo two = release("2");
  auto installing = rig.manager.install(two);
  // Returns at once while the first is still waiting for its download, which goes on undisturbed.
  auto second = rig.manager.install(two);
  EXPECT_TRUE(second.isDone()) << "a second installation never starts";
  rig.updater.downloads[0].complete(QStringLiteral("/u/zelk-1/p"));
  // Completing a result runs the waiting code straight away, so the next phase is visible without
  // an event loop.
  EXPECT_EQ(rig.manager.progressFor(two)->phase, UpdatePhase::verifying);
  rig.updater.verifies[0].complete();
  EXPECT_EQ(rig.calls, QStringList{QStringLiteral("before 2")});
  EXPECT_EQ(rig.updater.installed, QStringList{QStringLiteral("/u/zelk-1/p")});
  EXPECT_EQ(rig.manager.progressFor(two), UpdateProgress::installing());
  EXPECT_FALSE(installing.isDone()) << "a successful hand-off ends the process";
}

// What the installation would refuse anyway is found before the download and
// again before the core is stopped: the connection is never cut for it.
TEST(UpdateManagerTest, ARefusalKnownInAdvanceStopsBeforeTheDownloadOrTheCore) {
  // With refuseFrom 1 the first preflight fails and no download starts. With 2 the first passes,
  // the package is downloaded and verified, and the second preflight fails before the hook.
  const struct {
    const char* name;
    int refuseFrom;
    int downloads;
  } cases[] = {{"before the download", 1, 0}, {"before the core stops", 2, 1}};
  for (const auto& c : cases) {
    ManagerRig rig;
    rig.updater.refusal = QStringLiteral("not updatable");
    rig.updater.refuseFrom = c.refuseFrom;
    const UpdateInfo two = release("2");
    auto installing = rig.manager.install(two);
    // The first case never gets a download, so there is no entry to complete.
    if (!rig.updater.downloads.isEmpty()) {
      rig.updater.downloads[0].complete(QStringLiteral("/u/p"));
      rig.updater.verifies[0].complete();
    }
    ASSERT_TRUE(installing.isDone()) << c.name;
    EXPECT_EQ(errorText(installing.error()), QStringLiteral("not updatable")) << c.name;
    EXPECT_EQ(rig.updater.downloads.size(), c.downloads) << c.name;
    EXPECT_TRUE(rig.calls.isEmpty()) << c.name << ": no hook ran";
    EXPECT_TRUE(rig.updater.installed.isEmpty()) << c.name;
  }
}

// Where an installation fails decides the logged phase and whether the
// connection is brought back.
TEST(UpdateManagerTest, InstallFailuresLogThePhaseAndRecoverOnlyAfterTheHook) {
  // Listed in the order an installation reaches them; from `before` on, the hook has started and
  // recovery is due.
  enum class Stop { download, verify, cancelWhileVerifying, before, cancelDuringBefore, handOff };
  struct Case {
    Stop stop;
    const char* logStart;
    const char* error;
    bool recovers;
  };
  // The first row reads "failed failed" because the phase has already become failed when the line
  // is logged, while the later steps log the phase they were in.
  const Case cases[] = {
      {Stop::download, "failed failed: HTTP 404", "HTTP 404", false},
      {Stop::verify, "verifying failed: SHA256 校验失败，请重新下载", "SHA256 校验失败，请重新下载", false},
      {Stop::cancelWhileVerifying, "verifying failed: Update cancelled", "Update cancelled", false},
      {Stop::before, "installing failed: stop failed", "stop failed", true},
      {Stop::cancelDuringBefore, "installing failed: Update cancelled", "Update cancelled", true},
      {Stop::handOff, "installing failed: 无法启动新版本", "无法启动新版本", true},
  };
  for (const Case& c : cases) {
    ManagerRig rig;
    const UpdateInfo two = release("2");
    // Left open so that a cancel can arrive while the hook is still running.
    rig.beforeResult = SharedResult<>();
    // The log is one instance for the whole process and may hold lines from earlier tests, so only
    // the growth is compared.
    const int logged = ConnectionLog::instance().entries().size();
    auto installing = rig.manager.install(two);
    if (c.stop == Stop::download) {
      rig.updater.downloads[0].fail(failure("HTTP 404"));
    } else {
      rig.updater.downloads[0].complete(QStringLiteral("/u/p"));
      if (c.stop == Stop::verify) {
        rig.updater.verifies[0].fail(failure("SHA256 校验失败，请重新下载"));
      } else {
        // The verification below still succeeds, so the error can only come from the cancel.
        if (c.stop == Stop::cancelWhileVerifying) rig.manager.cancelDownload();
        rig.updater.verifies[0].complete();
        // The hook then completes normally, yet the installation ends as cancelled and the after
        // hook must run, since the before hook had already begun.
        if (c.stop == Stop::cancelDuringBefore) rig.manager.cancelDownload();
        if (c.stop == Stop::before) {
          rig.beforeResult.fail(failure("stop failed"));
        } else {
          rig.beforeResult.complete();
        }
        if (c.stop == Stop::handOff) rig.updater.installResult.fail(failure("无法启动新版本"));
      }
    }
    ASSERT_TRUE(installing.isDone()) << c.logStart;
    EXPECT_EQ(errorText(installing.error()), QString::fromUtf8(c.error));
    EXPECT_EQ(rig.calls.contains(QStringLiteral("after")), c.recovers) << c.logStart;
    EXPECT_EQ(rig.calls.contains(QStringLiteral("before 2")),
              c.stop != Stop::download && c.stop != Stop::verify && c.stop != Stop::cancelWhileVerifying);
    const QStringList entries = ConnectionLog::instance().entries();
    // Exactly one line for each failure, even where the after hook runs as well.
    ASSERT_EQ(entries.size(), logged + 1);
    EXPECT_TRUE(entries.last().contains(QStringLiteral("[ERROR] [update] ") + QString::fromUtf8(c.logStart)))
        << entries.last().toStdString();
    EXPECT_TRUE(entries.last().contains(QStringLiteral("zelk::UpdateError"))) << "the failure's type";
    EXPECT_FALSE(rig.manager.isInstalling());
    // A failed installation gives up its package, even one that had passed verification.
    EXPECT_FALSE(rig.manager.isPrepared(two));
  }
}

}  // namespace
}  // namespace zelk
