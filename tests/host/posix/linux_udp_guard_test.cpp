#include <cerrno>

#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include "engine/guard_helper_path.h"
#include "host/posix/linux_udp_guard.h"
#include "tests/support/ci_skips.h"
#include "tests/support/task_runner.h"
#include "tests/support/test_env.h"

namespace zelk::host::posix {
namespace {

using GuardAnswer = std::optional<std::optional<std::string>>;
// An answer that came and was success (not "no answer yet").
const GuardAnswer kSucceeded = std::optional<std::string>();

// A stand-in helper: a shell script that logs each request line to a file and
// answers as told. Only the tests run a shell; the guard never does.
class GuardWithScriptedHelper : public ::testing::Test {
 protected:
  QString logPath() const { return test::sandboxRoot() + QStringLiteral("/helper.log"); }
  QString markerPath() const { return test::sandboxRoot() + QStringLiteral("/state/zelk_guard.active"); }

  std::unique_ptr<LinuxUdpGuard> makeGuard(const QString& answers) {
    LinuxUdpGuard::Options options;
    options.markerPath = markerPath();
    options.routeDevice = [](const char*) { return std::optional<std::string>(); };
    options.deviceReady = [](const std::string&) { return false; };
    options.helperCommand = [this, answers] {
      ++m_starts;
      const QString script =
          QStringLiteral("echo start >> '%1'; while IFS= read -r l; do echo \"$l\" >> '%1'; %2; done")
              .arg(logPath(), answers);
      return GuardHelperCommand{QStringLiteral("/bin/sh"), {QStringLiteral("-c"), script}, {}};
    };
    return std::make_unique<LinuxUdpGuard>(std::move(options));
  }

  static GuardAnswer enable(LinuxUdpGuard& guard, const std::string& device, bool blockAll) {
    GuardAnswer outcome;
    guard.enableAsync("/core", device, blockAll, [&outcome](std::optional<std::string> f) { outcome = f; });
    EXPECT_TRUE(test::waitUntil([&] { return outcome.has_value(); }));
    return outcome;
  }
  static bool disable(LinuxUdpGuard& guard) {
    bool done = false;
    guard.disableAsync([&done] { done = true; });
    return test::waitUntil([&] { return done; });
  }
  QStringList log() const {
    QFile file(logPath());
    if (!file.open(QIODevice::ReadOnly)) return {};
    return QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
  }

  int m_starts = 0;
};

TEST_F(GuardWithScriptedHelper, OneHelperServesTheSessionInOrder) {
  auto guard = makeGuard(QStringLiteral("echo ok"));
  EXPECT_EQ(enable(*guard, "Zelk", false), kSucceeded);
  EXPECT_TRUE(QFileInfo::exists(markerPath())) << "a crash from here on leaves a table to find";
  EXPECT_EQ(enable(*guard, "Zelk", true), kSucceeded);
  EXPECT_EQ(enable(*guard, "", true), kSucceeded);
  ASSERT_TRUE(disable(*guard));
  EXPECT_FALSE(QFileInfo::exists(markerPath()));
  EXPECT_EQ(log(), (QStringList{"start", "udp Zelk", "all Zelk", "all", "off"}));
  EXPECT_EQ(m_starts, 1) << "one consent for the whole session";
  ASSERT_TRUE(disable(*guard)) << "a disable with none installed";
}

TEST_F(GuardWithScriptedHelper, CoreGrantSharesTheGuardsHelperAndConsent) {
  auto guard = makeGuard(QStringLiteral("echo ok"));
  const auto call = [](auto start) {
    GuardAnswer outcome;
    start([&outcome](std::optional<std::string> f) { outcome = f; });
    EXPECT_TRUE(test::waitUntil([&] { return outcome.has_value(); }));
    return outcome;
  };
  const auto grant = [&](const std::string& core) {
    return call([&](auto done) { guard->grantCoreAsync(core, done); });
  };
  const auto revoke = [&] { return call([&](auto done) { guard->revokeCoreAsync(done); }); };

  EXPECT_EQ(revoke(), kSucceeded);
  EXPECT_EQ(m_starts, 0) << "nothing of ours is granted without a helper: no prompt to take it back";
  EXPECT_EQ(grant("/usr/lib/zelk/mihomo core"), kSucceeded);
  EXPECT_EQ(enable(*guard, "Zelk", false), kSucceeded);
  ASSERT_TRUE(disable(*guard));
  EXPECT_EQ(revoke(), kSucceeded);
  // A path that would end the line, or one the helper would read relative to
  // its own folder, never reaches it.
  for (const std::string& refused :
       {std::string("/core\nflush"), std::string("/core\r"), std::string("core"), std::string()}) {
    EXPECT_EQ(grant(refused), GuardAnswer(kCoreGrantPathMessage));
  }
  EXPECT_EQ(log(), (QStringList{"start", "grant /usr/lib/zelk/mihomo core", "udp Zelk", "off", "revoke"}));
  EXPECT_EQ(m_starts, 1) << "one consent for the right and the guard";
  EXPECT_FALSE(QFileInfo::exists(markerPath())) << "a grant installs no table";
}

TEST_F(GuardWithScriptedHelper, NothingToRemoveStartsNoHelper) {
  auto guard = makeGuard(QStringLiteral("echo ok"));
  ASSERT_TRUE(disable(*guard));
  bool recovered = false;
  guard->recoverStaleGuard([&](std::optional<std::string> failure) { recovered = !failure; });
  EXPECT_TRUE(recovered);
  EXPECT_EQ(m_starts, 0) << "no password prompt when nothing of ours can be installed";
}

TEST_F(GuardWithScriptedHelper, StaleTableFromACrashIsRemovedAtTheNextStart) {
  {
    auto crashed = makeGuard(QStringLiteral("echo ok"));
    EXPECT_EQ(enable(*crashed, "Zelk", true), kSucceeded);
  }  // ends without disable, as a crash would
  ASSERT_TRUE(QFileInfo::exists(markerPath()));
  auto next = makeGuard(QStringLiteral("echo ok"));
  GuardAnswer recovered;
  next->recoverStaleGuard([&](std::optional<std::string> f) { recovered = f; });
  ASSERT_TRUE(test::waitUntil([&] { return recovered.has_value(); }));
  EXPECT_EQ(recovered, kSucceeded);
  EXPECT_EQ(log().last(), QStringLiteral("off"));
  EXPECT_FALSE(QFileInfo::exists(markerPath()));
}

TEST_F(GuardWithScriptedHelper, HelperFailuresGiveAClearErrorAndTheNextCallStartsAnew) {
  struct Case {
    const char* name;
    QString answers;
    std::string expected;
  };
  const Case cases[] = {
      {"prompt dismissed", QStringLiteral("exit 126"), kGuardPromptRefusedMessage},
      {"not authorized", QStringLiteral("exit 127"), kGuardNotAuthorizedMessage},
      {"killed mid-operation", QStringLiteral("kill -9 $$"), "The firewall guard helper ended unexpectedly"},
      // nft's own text, in whatever language, arrives cleaned by the helper.
      {"nft failed", QStringLiteral("echo 'error nft failed (exit 1): Fehler: Datei nicht gefunden'"),
       "Firewall guard failed: nft failed (exit 1): Fehler: Datei nicht gefunden"},
      {"not our protocol", QStringLiteral("echo Passwort"),
       "Firewall guard failed: unexpected answer from the helper"},
  };
  for (const auto& c : cases) {
    auto guard = makeGuard(c.answers);
    m_starts = 0;
    EXPECT_EQ(enable(*guard, "Zelk", false), GuardAnswer(c.expected)) << c.name;
    EXPECT_EQ(enable(*guard, "Zelk", true), GuardAnswer(c.expected)) << c.name;
    EXPECT_EQ(m_starts, c.expected.starts_with("Firewall guard failed") ? 1 : 2) << c.name;
  }
}

TEST_F(GuardWithScriptedHelper, UnusableDevicesAndMissingToolsStartNothing) {
  auto guard = makeGuard(QStringLiteral("echo ok"));
  EXPECT_EQ(enable(*guard, "Ze\"lk", false), GuardAnswer(kGuardDeviceMessage));
  EXPECT_EQ(enable(*guard, "a/b", false), GuardAnswer(kGuardDeviceMessage));
  EXPECT_EQ(m_starts, 0);
  // The block-all guard goes on without a permit for a device it cannot name.
  EXPECT_EQ(enable(*guard, "Ze lk", true), kSucceeded);
  EXPECT_EQ(log(), (QStringList{"start", "all"}));

  LinuxUdpGuard::Options options;
  options.markerPath = markerPath();
  options.helperCommand = [] {
    return GuardHelperCommand{{}, {}, QString::fromLatin1(kPkexecMissingMessage)};
  };
  LinuxUdpGuard missing(std::move(options));
  EXPECT_EQ(enable(missing, "Zelk", false), GuardAnswer(kPkexecMissingMessage));

  const GuardHelperCommand noHelper =
      systemGuardHelperCommand(test::sandboxRoot() + QStringLiteral("/no-such-helper"));
  EXPECT_TRUE(noHelper.program.isEmpty());
  EXPECT_FALSE(noHelper.failure.isEmpty());

  // pkexec never runs, as root, a helper that programs other than root's could change.
  if (!QFileInfo(QStringLiteral("/usr/sbin/nft")).isExecutable()) ZELK_SKIP_OR_FAIL_IN_CI("no nft here");
  const QString open = test::sandboxRoot() + QStringLiteral("/zelk-guard-helper");
  QFile helper(open);
  ASSERT_TRUE(helper.open(QIODevice::WriteOnly));
  helper.close();
  helper.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
  const GuardHelperCommand asUser = systemGuardHelperCommand(open, false);
  EXPECT_TRUE(asUser.program.isEmpty());
  EXPECT_EQ(asUser.failure, QString::fromLatin1(engine::kGuardHelperNotRootOnlyMessage) + open);
  EXPECT_EQ(systemGuardHelperCommand(open, true).program, open) << "root runs it itself, no one is asked";
}

TEST(TunReadiness, TheKernelsRouteForAProbeMustLeaveThroughTheUpDevice) {
  struct Case {
    const char* name;
    bool deviceReady;
    std::optional<std::string> routeFor8888, routeFor1001;
    std::string device;
    bool expected;
  };
  const Case cases[] = {
      {"both probes through the device", true, "Zelk", "Zelk", "Zelk", true},
      {"the second probe is enough", true, "eth0", "Zelk", "Zelk", true},
      {"routes through the uplink", true, "eth0", "eth0", "Zelk", false},
      {"device down or without address", false, "Zelk", "Zelk", "Zelk", false},
      {"no route at all", true, std::nullopt, std::nullopt, "Zelk", false},
      {"a name that is not an interface name", true, "../x", "../x", "../x", false},
      {"empty name", true, "", "", "", false},
  };
  for (const auto& c : cases) {
    LinuxUdpGuard::Options options;
    options.markerPath = QString();
    options.deviceReady = [&c](const std::string&) { return c.deviceReady; };
    options.routeDevice = [&c](const char* probe) {
      return std::string(probe) == "8.8.8.8" ? c.routeFor8888 : c.routeFor1001;
    };
    options.helperCommand = [] { return GuardHelperCommand{{}, {}, QStringLiteral("unused")}; };
    EXPECT_EQ(LinuxUdpGuard(std::move(options)).isTunReady(c.device), c.expected) << c.name;
  }
}

TEST(LinuxUdpGuard, SharingHelperIsRemembered) {
  LinuxUdpGuard guard;
  EXPECT_EQ(guard.setSharingHelper("/z/zelk-share"), 0u);
  EXPECT_EQ(guard.sharingHelperPath(), "/z/zelk-share");
}

TEST_F(GuardWithScriptedHelper, SharingPermitFollowsTheSharingSwitch) {
  // Answers "ok" until the file "fail" exists in the sandbox.
  const QString failFlag = test::sandboxRoot() + QStringLiteral("/fail");
  auto guard = makeGuard(
      QStringLiteral("if [ -e '%1' ]; then echo 'error nft failed'; else echo ok; fi").arg(failFlag));
  const auto setSharing = [&guard](const std::string& path) {
    std::optional<std::uint32_t> code;
    guard->setSharingHelperAsync(path, [&code](std::uint32_t c) { code = c; });
    EXPECT_TRUE(test::waitUntil([&] { return code.has_value(); }));
    return code.value_or(1u);
  };
  EXPECT_EQ(setSharing("/z/zelk-share"), 0u);
  EXPECT_EQ(m_starts, 0) << "while off, only remembered";
  EXPECT_EQ(enable(*guard, "Zelk", false), kSucceeded);
  EXPECT_EQ(setSharing("/z/zelk-share"), 0u) << "the same path changes nothing";
  EXPECT_EQ(setSharing(""), 0u);
  EXPECT_EQ(enable(*guard, "", true), kSucceeded);
  EXPECT_EQ(setSharing("/z/zelk-share"), 0u);

  // A failed re-apply keeps the old path, as the rules stay the old ones.
  QFile(failFlag).open(QIODevice::WriteOnly);
  EXPECT_EQ(setSharing(""), std::uint32_t(EIO));
  EXPECT_EQ(guard->sharingHelperPath(), "/z/zelk-share");
  QFile::remove(failFlag);
  ASSERT_TRUE(disable(*guard));
  EXPECT_EQ(setSharing(""), 0u) << "off again: nothing to re-apply";
  EXPECT_EQ(log(), (QStringList{"start", "udp Zelk +share", "udp Zelk", "all", "all +share", "all", "off"}));

  // A path changed while a guard is on its way reaches that guard.
  auto racing = makeGuard(QStringLiteral("echo ok"));
  GuardAnswer outcome;
  racing->enableAsync("/core", "Zelk", false, [&outcome](std::optional<std::string> f) { outcome = f; });
  std::optional<std::uint32_t> code;
  racing->setSharingHelperAsync("/z/zelk-share", [&code](std::uint32_t c) { code = c; });
  ASSERT_TRUE(test::waitUntil([&] { return code.has_value(); }));
  EXPECT_EQ(outcome, kSucceeded);
  EXPECT_EQ(*code, 0u);
  EXPECT_EQ(log().last(), QStringLiteral("udp Zelk +share"));
}

}  // namespace
}  // namespace zelk::host::posix
