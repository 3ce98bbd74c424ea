/*
 * Checks the work around an installation: recording the connection, stopping the core and flushing
 * writes beforehand, taking that back after a failure, and the bounded wait before the process
 * ends. The fakes for the core, the resume store and the controller append to one shared journal,
 * which is compared as a whole, so a missing, extra or misplaced entry fails the test. The exit
 * wait runs on a fake clock and needs no real delay.
 */
#include <gtest/gtest.h>

#include "core/base/fake_clock.h"
#include "core/diagnostics/connection_log.h"
#include "features/update/services/update_hooks.h"
#include "tests/support/task_runner.h"

namespace zelk {
namespace {

using app::MihomoStatus;

// Every call lands in one journal, so the order across the three is visible.
struct Journal {
  QStringList calls;
};

class FakeCore : public app::CoreSupervisor {
 public:
  explicit FakeCore(Journal& j) : journal(j) {}
  MihomoStatus status() const override { return current; }
  SharedResult<> stop() override {
    journal.calls.append(QStringLiteral("stop"));
    // The state follows the call, so code that asks for status() after the stop sees a core that
    // is down.
    current = MihomoStatus::disconnected;
    return SharedResult<>::completed();
  }
  // Held by reference, so a test must declare the journal before its fakes.
  Journal& journal;
  MihomoStatus current = MihomoStatus::disconnected;
};

class FakeResume : public app::ConnectionResumeStore {
 public:
  explicit FakeResume(Journal& j) : journal(j) {}
  SharedResult<> preserveForInstallerShutdown(bool) override { return SharedResult<>::completed(); }
  SharedResult<> idle() override {
    journal.calls.append(QStringLiteral("idle"));
    return writes;
  }
  SharedResult<> recordConnection(bool) override { return SharedResult<>::completed(); }
  SharedResult<> prepareUpdate(bool connected, const QString& version) override {
    // The flag is written as 1 or 0, which gives entries such as "prepare 1 1.0.500".
    journal.calls.append(QStringLiteral("prepare %1 %2").arg(connected).arg(version));
    return SharedResult<>::completed();
  }
  SharedResult<> cancelUpdate() override {
    journal.calls.append(QStringLiteral("cancel"));
    return SharedResult<>::completed();
  }
  SharedResult<std::optional<bool>> takeUpdateResume(bool, bool) override {
    return SharedResult<std::optional<bool>>::completed(std::nullopt);
  }
  // Goes through idle(), so either way of waiting for writes leaves the same "idle" entry.
  SharedResult<> pendingWrites() override { return idle(); }
  Journal& journal;
  // Already complete, so the flush step never holds up the hooks.
  SharedResult<> writes = SharedResult<>::completed();
};

class FakeController : public app::DesktopConnectionController {
 public:
  explicit FakeController(Journal& j) : journal(j) {}
  SharedResult<> connect() override {
    journal.calls.append(QStringLiteral("connect"));
    return SharedResult<>::completed();
  }
  SharedResult<> disconnect() override { return SharedResult<>::completed(); }
  SharedResult<> selectNode(const app::OutletEntry&) override { return SharedResult<>::completed(); }
  SharedResult<> selectNodeGroup(const app::OutletEntry&) override { return SharedResult<>::completed(); }
  SharedResult<> selectPolicy(const app::OutletEntry&) override { return SharedResult<>::completed(); }
  SharedResult<> setSystemProxyEnabled(bool) override { return SharedResult<>::completed(); }
  SharedResult<> setKillSwitchEnabled(bool) override { return SharedResult<>::completed(); }
  Journal& journal;
};

// A connected or recovering core is recorded as 1, any other state tried here as 0. Reconnecting
// takes both a recorded 1 and a core that is down when the failure comes.
TEST(UpdateInstallHooksTest, RecordStopFlushAndRecoverByTheCoreStateBefore) {
  struct Case {
    MihomoStatus before;
    MihomoStatus afterFailure;  // the core's state when the failure comes
    QStringList calls;
  };
  // In the third row the core was connected but is already connecting again at the failure, so the
  // record is cancelled and no second connect is sent. In the fourth it was only connecting, so 0
  // is recorded and nothing is brought back.
  const Case cases[] = {
      {MihomoStatus::connected,
       MihomoStatus::disconnected,
       {"prepare 1 1.0.500", "stop", "idle", "cancel", "connect"}},
      {MihomoStatus::recovering,
       MihomoStatus::error,
       {"prepare 1 1.0.500", "stop", "idle", "cancel", "connect"}},
      {MihomoStatus::connected, MihomoStatus::connecting, {"prepare 1 1.0.500", "stop", "idle", "cancel"}},
      {MihomoStatus::connecting, MihomoStatus::disconnected, {"prepare 0 1.0.500", "stop", "idle", "cancel"}},
      {MihomoStatus::disconnected,
       MihomoStatus::disconnected,
       {"prepare 0 1.0.500", "stop", "idle", "cancel"}},
  };
  for (const Case& c : cases) {
    Journal journal;
    FakeCore core(journal);
    FakeResume resume(journal);
    FakeController controller(journal);
    core.current = c.before;
    // The return type must be spelled out: a deduced one would return the controller by value
    // instead of by reference.
    UpdateInstallHooks hooks(core, resume, [&]() -> app::DesktopConnectionController& { return controller; });
    UpdateInfo info;
    info.latestVersion = QStringLiteral("1.0.500");
    info.format = PackageFormat::linuxTarGz;
    EXPECT_FALSE(hooks.beforeInstall(info).isFailed());
    // Replaces the disconnected state that stop() left, to play what the core did before the
    // failure arrived.
    core.current = c.afterFailure;
    EXPECT_FALSE(hooks.afterFailure().isFailed());
    EXPECT_FALSE(hooks.afterFailure().isFailed()) << "a second failure takes nothing back";
    EXPECT_EQ(journal.calls, c.calls);
  }
  Journal journal;
  FakeCore core(journal);
  FakeResume resume(journal);
  FakeController controller(journal);
  UpdateInstallHooks hooks(core, resume, [&]() -> app::DesktopConnectionController& { return controller; });
  hooks.afterFailure();
  EXPECT_TRUE(journal.calls.isEmpty()) << "nothing to take back before the hook ran";
}

TEST(UpdateInstallHooksTest, ExitWaitsForWritesAtMostTwoSeconds) {
  for (const bool writesLand : {true, false}) {
    FakeClock clock;
    // Starts out unfinished; the lambda hands out the same shared result, so completing it here
    // ends the wait inside.
    SharedResult<> writes;
    int ended = 0;
    auto exiting = SharedResult<>::run(exitAfterHandOff([&] { return writes; }, clock, [&] { ++ended; }));
    // One millisecond short of the limit, so neither way of ending has happened yet.
    clock.advance(Millis(1'999));
    EXPECT_EQ(ended, 0);
    if (writesLand) {
      writes.complete();
    } else {
      // 1999 + 1 = 2000 ms: the limit ends the wait although the writes never finish. In the other
      // case the clock stays at 1999, so only the writes can have ended it.
      clock.advance(Millis(1));
    }
    EXPECT_EQ(ended, 1);
    EXPECT_TRUE(exiting.isDone());
  }
}

}  // namespace
}  // namespace zelk
