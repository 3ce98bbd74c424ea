#include <memory>
#include <optional>

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "core/mihomo/posix/core_capability_copy.h"
#include "platform/elevation/posix/linux_privilege.h"
#include "platform/elevation/windows_privilege.h"
#include "tests/support/task_runner.h"
#include "tests/support/test_env.h"

namespace zelk {
namespace {

struct FakeLauncher final : ProcessLauncher {
  struct Run {
    QString program;
    QStringList arguments;
    QMap<QString, QString> environment;
    std::optional<std::chrono::milliseconds> limit;
  };
  QList<Run> runs;
  QList<QPair<QString, QStringList>> detached;
  ProcessOutcome outcome{true, 0, {}};
  bool detachedStarts = true;
  // When set, a run stays open (the prompt is showing) until this completes.
  std::optional<SharedResult<>> prompt;

  QCoro::Task<ProcessOutcome> run(QString program, QStringList arguments, QMap<QString, QString> environment,
                                  std::optional<std::chrono::milliseconds> limit) override {
    runs.append({program, arguments, environment, limit});
    if (prompt) {
      SharedResult<> answered = *prompt;
      co_await answered;
    }
    ProcessOutcome result = outcome;
    co_return result;
  }
  bool startDetached(const QString& program, const QStringList& arguments) override {
    detached.append({program, arguments});
    return detachedStarts;
  }
};

const QString kAwkwardPath =
    QStringLiteral("C:\\Program Files\\Zelk \"beta\"\\it's; Remove-Item $HOME\\zelk.exe");

// The installed core (a real file with an awkward name), the folder where the
// root helper puts its copy and the one earlier versions kept, all in the
// test's sandbox (the copy the test's user's own, standing in for root's).
QString corePath() { return test::sandboxRoot() + QStringLiteral("/opt/zelk dir/\"core\" $(x)"); }
QString copyFolder() { return test::sandboxRoot() + QStringLiteral("/var/lib/zelk-core/1000"); }
QString copyPath() { return copyFolder() + QStringLiteral("/mihomo"); }
QString legacyFolder() { return test::sandboxRoot() + QStringLiteral("/support/core-privilege"); }

void writeFile(const QString& path, const QByteArray& bytes) {
  QDir().mkpath(QFileInfo(path).absolutePath());
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
  file.write(bytes);
  file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner |
                      QFileDevice::ReadOther | QFileDevice::ExeOther);
}

QByteArray readFile(const QString& path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

void writeCore(const QByteArray& bytes) { writeFile(corePath(), bytes); }

QByteArray capability(quint32 magic, quint32 permitted, int size) {
  QByteArray bytes(size, '\0');
  for (int i = 0; i < 4; ++i) {
    bytes[i] = static_cast<char>((magic >> (8 * i)) & 0xFF);
    if (size >= 8) bytes[4 + i] = static_cast<char>((permitted >> (8 * i)) & 0xFF);
  }
  return bytes;
}

// The cases that hold for each system's privilege alike.
enum class Platform { Windows, Linux };

struct Harness {
  FakeLauncher launcher;
  int exits = 0;
  bool root = false;
  bool coreRootOnly = true;
  std::optional<QByteArray> capability;
  QString guardUnavailable;
  // The host's helper: what it was asked, and how it answers.
  QStringList grants;
  int revokes = 0;
  std::optional<std::string> grantFailure;
  // The helper answers "ok" but leaves no copy this user can use.
  bool grantLeavesNothing = false;
  // When set, a grant waits (the password prompt is showing) until this completes.
  std::optional<SharedResult<>> prompt;
  Harness() {
    writeCore("core v1");
    QDir(copyFolder()).removeRecursively();
  }
  WindowsPrivilege::Environment windowsEnv() {
    WindowsPrivilege::Environment e;
    e.launcher = &launcher;
    e.executablePath = [] { return kAwkwardPath; };
    e.exitForRelaunch = [this]() -> QCoro::Task<> {
      ++exits;
      co_return;
    };
    return e;
  }
  LinuxPrivilege::Environment linuxEnv() {
    LinuxPrivilege::Environment e;
    e.corePath = [] { return corePath(); };
    e.capabilityFolder = [] { return copyFolder(); };
    e.capabilityOwner = getuid();
    e.guardUnavailable = [this] { return guardUnavailable; };
    e.isRoot = [this] { return root; };
    e.readCapability = [this](const QString&) { return capability; };
    e.pkexecPath = [] { return QStringLiteral("/usr/bin/pkexec"); };
    e.coreRootOnly = [this](const QString&) { return coreRootOnly; };
    // As the helper does: a copy of the core's bytes, removed on revoke.
    e.grantCore = [this](QString core) -> QCoro::Task<> {
      grants << core;
      if (prompt) {
        SharedResult<> answered = *prompt;
        co_await answered;
      }
      if (grantFailure) throw std::runtime_error(*grantFailure);
      if (grantLeavesNothing) co_return;
      QDir().mkpath(copyFolder());
      QFile::setPermissions(copyFolder(),
                            QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
      writeFile(copyPath(), readFile(core));
    };
    e.revokeCore = [this]() -> QCoro::Task<> {
      ++revokes;
      QFile::remove(copyPath());
      co_return;
    };
    return e;
  }
  std::unique_ptr<TunPrivilege> make(Platform platform) {
    if (platform == Platform::Windows) return std::make_unique<WindowsPrivilege>(windowsEnv());
    return std::make_unique<LinuxPrivilege>(linuxEnv());
  }
};

TEST(WindowsPrivilegeTest, AdministratorAnswerOfPowerShell) {
  struct Case {
    const char* name;
    ProcessOutcome outcome;
    bool expected;
  };
  const Case cases[] = {
      {"True with a line feed", {true, 0, "True\r\n"}, true},
      {"False", {true, 0, "False\n"}, false},
      {"True but failed", {true, 1, "True"}, false},
      {"did not start", {false, -1, {}}, false},
      {"noise", {true, 0, "error: True"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.launcher.outcome = c.outcome;
    WindowsPrivilege privilege(h.windowsEnv());
    EXPECT_EQ(test::await(privilege.isAdministrator()), c.expected);
    ASSERT_EQ(h.launcher.runs.size(), 1);
    EXPECT_EQ(h.launcher.runs[0].program, QStringLiteral("powershell.exe"));
    EXPECT_EQ(h.launcher.runs[0].arguments.mid(0, 3),
              (QStringList{QStringLiteral("-NoProfile"), QStringLiteral("-NonInteractive"),
                           QStringLiteral("-Command")}));
  }
}

TEST(WindowsPrivilegeTest, WindowsRelaunchPassesThePathAsDataOnly) {
  Harness h;
  WindowsPrivilege privilege(h.windowsEnv());
  test::await(privilege.restartElevated());
  ASSERT_EQ(h.launcher.runs.size(), 1);
  const auto& run = h.launcher.runs[0];
  ASSERT_EQ(run.arguments.size(), 4);
  const QString script = run.arguments[3];
  EXPECT_FALSE(script.contains(QStringLiteral("Remove-Item"))) << "the path never becomes script text";
  EXPECT_TRUE(script.contains(QStringLiteral("$env:ZELK_RELAUNCH_PATH")));
  EXPECT_TRUE(
      script.contains(QStringLiteral("\"--wait-for-restart --connect-after-elevation\" -Verb RunAs")));
  EXPECT_EQ(run.environment.value(QStringLiteral("ZELK_RELAUNCH_PATH")), kAwkwardPath);
  EXPECT_EQ(h.exits, 1);
}

TEST(WindowsPrivilegeTest, RefusedElevationRaisesAndStays) {
  for (auto platform : {Platform::Windows, Platform::Linux}) {
    Harness h;
    h.launcher.outcome = {true, 126, {}};
    // Linux asks through the host's guard helper, which names its own prompt.
    h.grantFailure = "The password prompt for the firewall guard was cancelled";
    const std::unique_ptr<TunPrivilege> privilege = h.make(platform);
    try {
      test::await(privilege->restartElevated());
      ADD_FAILURE() << "expected a refusal";
    } catch (const ElevationError& e) {
      // Each platform names its own prompt: no UAC on Linux.
      EXPECT_STREQ(e.what(), platform == Platform::Windows
                                 ? "TUN requires administrator permission. The UAC request was cancelled."
                                 : "The password prompt for the firewall guard was cancelled");
    }
    EXPECT_EQ(h.exits, 0);
    EXPECT_TRUE(h.launcher.detached.isEmpty());
    EXPECT_FALSE(QFileInfo::exists(copyPath()));
  }
}

TEST(WindowsPrivilegeTest, LinuxGetsTheRightInPlaceAndGivesItBack) {
  Harness h;
  h.capability = capability(0x02000001, 1u << 12, 20);
  LinuxPrivilege privilege(h.linuxEnv());
  EXPECT_FALSE(test::await(privilege.isAdministrator())) << "no copy yet";
  test::await(privilege.restartElevated());
  EXPECT_EQ(h.grants, QStringList{corePath()}) << "the installed core, as one argument";
  EXPECT_TRUE(h.launcher.runs.isEmpty()) << "the program runs no setcap or pkexec of its own";
  EXPECT_TRUE(h.launcher.detached.isEmpty())
      << "nothing is relaunched: the helper would go with this process";
  EXPECT_EQ(h.exits, 0);
  EXPECT_TRUE(test::await(privilege.isAdministrator()));

  writeCore("core v2");  // an update of the installed core
  EXPECT_FALSE(test::await(privilege.isAdministrator())) << "the old copy no longer counts";
  test::await(privilege.restartElevated());
  EXPECT_TRUE(test::await(privilege.isAdministrator())) << "a new grant brings the new core";

  test::await(privilege.release());
  EXPECT_EQ(h.revokes, 1);
  EXPECT_FALSE(test::await(privilege.isAdministrator()));
  h.root = true;
  test::await(privilege.release());
  EXPECT_EQ(h.revokes, 1) << "root's core needs no grant, and none is taken back";
  WindowsPrivilege windows(h.windowsEnv());
  test::await(windows.release());
  EXPECT_EQ(h.revokes, 1) << "the elevated program keeps its rights";
}

TEST(WindowsPrivilegeTest, LinuxAsksNothingWhenTheRightCannotWork) {
  struct Case {
    const char* name;
    std::function<void(Harness&)> arrange;
    std::string expected;
  };
  const Case cases[] = {
      {"no nft",
       [](Harness& h) {
         h.guardUnavailable =
             QStringLiteral("TUN needs nftables for its firewall guard: nft is not installed.");
       },
       "TUN needs nftables for its firewall guard: nft is not installed."},
      // The helper would refuse it: a core the user's programs could rewrite.
      {"a core the user may change", [](Harness& h) { h.coreRootOnly = false; },
       "TUN and the kill switch need the proxy core installed where only root can change it: " +
           corePath().toStdString()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    c.arrange(h);
    LinuxPrivilege privilege(h.linuxEnv());
    try {
      test::await(privilege.restartElevated());
      ADD_FAILURE() << "expected an error";
    } catch (const ElevationError& e) {
      EXPECT_EQ(std::string(e.what()), c.expected);
    }
    EXPECT_TRUE(h.grants.isEmpty()) << "no password prompt";
    EXPECT_TRUE(h.launcher.runs.isEmpty());
    EXPECT_TRUE(h.launcher.detached.isEmpty());
    EXPECT_EQ(h.exits, 0);
  }
}

TEST(WindowsPrivilegeTest, LinuxSaysSoWhenTheGrantLeavesNoUsableCopy) {
  Harness h;
  h.capability = capability(0x02000001, 1u << 12, 20);
  h.grantLeavesNothing = true;
  LinuxPrivilege privilege(h.linuxEnv());
  try {
    test::await(privilege.restartElevated());
    ADD_FAILURE() << "expected an error, not a connection that never starts";
  } catch (const ElevationError& e) {
    EXPECT_STREQ(e.what(), "The proxy core's network right could not be granted");
  }
}

TEST(WindowsPrivilegeTest, APromptThatOutlivesTheServiceStillCompletes) {
  for (const auto platform : {Platform::Linux, Platform::Windows}) {
    SCOPED_TRACE(platform == Platform::Linux ? "Linux" : "Windows");
    Harness h;
    h.capability = capability(0x02000001, 1u << 12, 20);
    h.launcher.prompt = SharedResult<>();
    h.prompt = h.launcher.prompt;
    auto privilege = h.make(platform);
    SharedResult<> restart = SharedResult<>::run(privilege->restartElevated());
    test::drainEvents();
    ASSERT_EQ(h.launcher.runs.size() + h.grants.size(), 1);
    privilege.reset();
    h.launcher.prompt->complete();
    ASSERT_TRUE(test::settle(restart));
    EXPECT_FALSE(restart.isFailed());
    EXPECT_TRUE(h.launcher.detached.isEmpty());
    EXPECT_EQ(h.exits, platform == Platform::Linux ? 0 : 1);
  }
}

TEST(WindowsPrivilegeTest, LinuxAdministratorIsRootOrACapableCopyOfTheCore) {
  struct Case {
    const char* name;
    bool root;
    std::optional<QByteArray> capability;
    bool expected;
  };
  const quint32 netAdmin = 1u << 12;
  const Case cases[] = {
      {"root", true, std::nullopt, true},
      {"no attribute", false, std::nullopt, false},
      {"revision 2, effective", false, capability(0x02000001, netAdmin, 20), true},
      {"revision 3, effective", false, capability(0x03000001, netAdmin | 1, 24), true},
      {"not effective", false, capability(0x02000000, netAdmin, 20), false},
      {"other capability only", false, capability(0x02000001, 1u << 10, 20), false},
      {"truncated", false, capability(0x02000001, netAdmin, 12), false},
      {"unknown revision", false, capability(0x07000001, netAdmin, 20), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.root = c.root;
    h.capability = c.capability;
    test::await(h.linuxEnv().grantCore(corePath()));  // the helper's copy, whatever its right
    LinuxPrivilege privilege(h.linuxEnv());
    EXPECT_EQ(test::await(privilege.isAdministrator()), c.expected);
    EXPECT_TRUE(h.launcher.runs.isEmpty());
  }
}

TEST(CoreCapabilityCopyTest, OnlyACopyItsOwnerAloneMayChangeCounts) {
  const auto granted = [](const QString&) {
    return std::optional<QByteArray>(capability(0x02000001, 1u << 12, 20));
  };
  // The kernel ignores a file's right on some mounts (nosuid, noexec).
  QString mountRefuses;
  const auto mountCheck = [&mountRefuses](const QString&) { return mountRefuses; };
  struct Case {
    const char* name;
    std::function<void()> spoil;
  };
  const Case cases[] = {
      {"the copy lies on a mount that ignores its right (a nosuid /run)",
       [&mountRefuses] { mountRefuses = QStringLiteral("nosuid"); }},
      {"others may write the folder",
       [] {
         QFile::setPermissions(copyFolder(), QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                 QFileDevice::ExeOwner | QFileDevice::WriteOther |
                                                 QFileDevice::ExeOther);
       }},
      {"others may write the copy",
       [] {
         QFile::setPermissions(copyPath(),
                               QFileDevice::ReadOwner | QFileDevice::ExeOwner | QFileDevice::WriteGroup);
       }},
      {"the copy is a link to the core",
       [] {
         QFile::remove(copyPath());
         QFile::link(corePath(), copyPath());
       }},
      {"another core's bytes", [] { writeFile(copyPath(), "core v0"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    mountRefuses.clear();
    test::await(h.linuxEnv().grantCore(corePath()));
    const CoreCapabilityCopy copy(copyFolder(), granted, getuid(), mountCheck);
    ASSERT_TRUE(copy.isCurrentFor(corePath()));
    EXPECT_FALSE(CoreCapabilityCopy(copyFolder(), granted, getuid() + 1, mountCheck).isCurrentFor(corePath()))
        << "someone else's";
    c.spoil();
    EXPECT_FALSE(copy.isCurrentFor(corePath()));
  }
}

// The kernel's word on a running process: its effective set, in hexadecimal.
TEST(CoreCapabilityCopyTest, TheRunningCoresEffectiveSetDecides) {
  struct Row {
    const char* what;
    QByteArray status;
    std::optional<bool> holds;
  };
  const Row rows[] = {
      {"the right alone (a copy run from a filesystem that honours it)",
       "Name:\tmihomo\nCapPrm:\t0000000000001000\nCapEff:\t0000000000001000\n", true},
      {"every right (root)", "CapEff:\t000001ffffffffff\n", true},
      {"permitted but not effective", "CapPrm:\t0000000000001000\nCapEff:\t0000000000000000\n", false},
      {"none (the same copy on a nosuid /run)", "CapInh:\t0000000000001000\nCapEff:\t0000000000000000",
       false},
      {"another right only (CAP_NET_RAW)", "CapEff:\t0000000000002000\n", false},
      {"no effective line", "Name:\tmihomo\nCapPrm:\t0000000000001000\n", std::nullopt},
      {"an unreadable set", "CapEff:\tnot hex\n", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(CoreCapabilityCopy::statusHoldsNetAdmin(row.status), row.holds);
  }
}

TEST(CoreCapabilityCopyTest, TheCopyEarlierVersionsKeptCanBeRemoved) {
  writeCore("core v1");
  const QString copy = legacyFolder() + QStringLiteral("/mihomo");
  writeFile(copy, "core v0");
  EXPECT_TRUE(CoreCapabilityCopy::removeLegacyCopy(legacyFolder()));
  EXPECT_FALSE(QFileInfo::exists(copy));
  EXPECT_TRUE(CoreCapabilityCopy::removeLegacyCopy(legacyFolder())) << "nothing left to remove";
  // A link in its place goes too, not what it points to.
  ASSERT_TRUE(QFile::link(corePath(), copy));
  EXPECT_TRUE(CoreCapabilityCopy::removeLegacyCopy(legacyFolder()));
  EXPECT_FALSE(QFileInfo(copy).isSymLink());
  EXPECT_TRUE(QFileInfo::exists(corePath()));
}

// Whether a process runs whose last argument is `last`.
bool runsWithLastArgument(const QString& last) {
  const QByteArray end = '\0' + last.toLocal8Bit() + '\0';
  const QStringList ids = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
  for (const QString& id : ids) {
    QFile file(QStringLiteral("/proc/%1/cmdline").arg(id));
    if (file.open(QIODevice::ReadOnly) && file.readAll().endsWith(end)) return true;
  }
  return false;
}

TEST(QtProcessLauncherTest, AProgramPastItsLimitIsEndedAndCountsAsFailed) {
  QtProcessLauncher launcher;
  // A length of sleep no other process uses, to find this one by.
  const QString length = QStringLiteral("600.%1").arg(QCoreApplication::applicationPid());
  const ProcessOutcome outcome =
      test::await(launcher.run(QStringLiteral("sleep"), {length}, {}, std::chrono::milliseconds(200)));
  EXPECT_TRUE(outcome.started);
  EXPECT_EQ(outcome.exitCode, -1);
  EXPECT_TRUE(test::waitUntil([&] { return !runsWithLastArgument(length); }))
      << "the program outlived its limit";
}

TEST(QtProcessLauncherTest, ArgumentsReachTheProgramWhole) {
  QtProcessLauncher launcher;
  const QString awkward = QStringLiteral("a b \"c\" 'd' $(e); f");
  const ProcessOutcome outcome = test::await(
      launcher.run(QStringLiteral("printf"), {QStringLiteral("%s|%s"), awkward, QStringLiteral("x")}));
  EXPECT_TRUE(outcome.started);
  EXPECT_EQ(outcome.exitCode, 0);
  EXPECT_EQ(QString::fromUtf8(outcome.standardOutput), awkward + QStringLiteral("|x"));
}

}  // namespace
}  // namespace zelk
