#include <memory>
#include <optional>

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "core/mihomo/posix/core_capability_copy.h"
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
  };
  QList<Run> runs;
  QList<QPair<QString, QStringList>> detached;
  ProcessOutcome outcome{true, 0, {}};
  bool detachedStarts = true;
  // When set, a run stays open (the prompt is showing) until this completes.
  std::optional<SharedResult<>> prompt;

  QCoro::Task<ProcessOutcome> run(QString program, QStringList arguments,
                                  QMap<QString, QString> environment) override {
    runs.append({program, arguments, environment});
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

// The installed core (a real file with an awkward name) and the folder of its
// private copy, both in the test's sandbox.
QString corePath() { return test::sandboxRoot() + QStringLiteral("/opt/zelk dir/\"core\" $(x)"); }
QString copyFolder() { return test::sandboxRoot() + QStringLiteral("/support/core-privilege"); }

void writeCore(const QByteArray& bytes) {
  QDir().mkpath(QFileInfo(corePath()).absolutePath());
  QDir().mkpath(QFileInfo(copyFolder()).absolutePath());
  QFile file(corePath());
  ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
  file.write(bytes);
  file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner |
                      QFileDevice::ReadOther | QFileDevice::ExeOther);
}

struct Harness {
  FakeLauncher launcher;
  int exits = 0;
  bool root = false;
  std::optional<QByteArray> capability;
  QString guardUnavailable;
  Harness() { writeCore("core v1"); }
  WindowsPrivilege::Environment env() {
    WindowsPrivilege::Environment e;
    e.launcher = &launcher;
    e.executablePath = [] { return kAwkwardPath; };
    e.corePath = [] { return corePath(); };
    e.capabilityFolder = [] { return copyFolder(); };
    e.guardUnavailable = [this] { return guardUnavailable; };
    e.exitForRelaunch = [this]() -> QCoro::Task<> {
      ++exits;
      co_return;
    };
    e.isRoot = [this] { return root; };
    e.readCapability = [this](const QString&) { return capability; };
    e.setcapPath = [] { return QStringLiteral("/usr/sbin/setcap"); };
    e.pkexecPath = [] { return QStringLiteral("/usr/bin/pkexec"); };
    return e;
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
    WindowsPrivilege privilege(h.env(), WindowsPrivilege::Platform::Windows);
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
  WindowsPrivilege privilege(h.env(), WindowsPrivilege::Platform::Windows);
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
  for (auto platform : {WindowsPrivilege::Platform::Windows, WindowsPrivilege::Platform::Linux}) {
    Harness h;
    h.launcher.outcome = {true, 126, {}};
    WindowsPrivilege privilege(h.env(), platform);
    try {
      test::await(privilege.restartElevated());
      ADD_FAILURE() << "expected a refusal";
    } catch (const ElevationError& e) {
      // Each platform names its own prompt: no UAC on Linux.
      EXPECT_STREQ(e.what(),
                   platform == WindowsPrivilege::Platform::Windows
                       ? "TUN requires administrator permission. The UAC request was cancelled."
                       : "TUN and the kill switch need root rights. The password prompt was cancelled.");
    }
    EXPECT_EQ(h.exits, 0);
    EXPECT_TRUE(h.launcher.detached.isEmpty());
  }
}

TEST(WindowsPrivilegeTest, LinuxRelaunchGrantsAPrivateCopyThenRestartsAsTheUser) {
  Harness h;
  WindowsPrivilege privilege(h.env(), WindowsPrivilege::Platform::Linux);
  test::await(privilege.restartElevated());
  ASSERT_EQ(h.launcher.runs.size(), 1);
  EXPECT_EQ(h.launcher.runs[0].program, QStringLiteral("/usr/bin/pkexec"))
      << "the program the availability check found, never one the PATH chooses";
  const QString copy = copyFolder() + QStringLiteral("/mihomo");
  EXPECT_EQ(h.launcher.runs[0].arguments,
            (QStringList{QStringLiteral("/usr/sbin/setcap"), QStringLiteral("cap_net_admin=+ep"), copy}))
      << "never the installed core, which every local user may run";
  // Only the user may enter the folder or run the copy.
  EXPECT_EQ(QFileInfo(copyFolder()).permissions() &
                ~(QFileDevice::ReadUser | QFileDevice::WriteUser | QFileDevice::ExeUser |
                  QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner),
            QFileDevice::Permissions());
  EXPECT_EQ(QFileInfo(copy).permissions(), QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                               QFileDevice::ExeOwner | QFileDevice::ReadUser |
                                               QFileDevice::WriteUser | QFileDevice::ExeUser);
  EXPECT_EQ(QFileInfo(copy).ownerId(), getuid());
  ASSERT_EQ(h.launcher.detached.size(), 1);
  EXPECT_EQ(h.launcher.detached[0].first, kAwkwardPath);
  EXPECT_EQ(h.launcher.detached[0].second,
            (QStringList{QStringLiteral("--wait-for-restart"), QStringLiteral("--connect-after-elevation")}));
  EXPECT_EQ(h.exits, 1);
}

TEST(WindowsPrivilegeTest, LinuxAsksNothingWhenTheGuardCannotWork) {
  Harness h;
  h.guardUnavailable = QStringLiteral("TUN needs nftables for its firewall guard: nft is not installed.");
  WindowsPrivilege privilege(h.env(), WindowsPrivilege::Platform::Linux);
  try {
    test::await(privilege.restartElevated());
    ADD_FAILURE() << "expected an error";
  } catch (const ElevationError& e) {
    EXPECT_STREQ(e.what(), "TUN needs nftables for its firewall guard: nft is not installed.");
  }
  EXPECT_TRUE(h.launcher.runs.isEmpty()) << "no password prompt";
  EXPECT_TRUE(h.launcher.detached.isEmpty());
  EXPECT_EQ(h.exits, 0);
}

TEST(WindowsPrivilegeTest, APromptThatOutlivesTheServiceStillRelaunches) {
  for (const auto platform : {WindowsPrivilege::Platform::Linux, WindowsPrivilege::Platform::Windows}) {
    SCOPED_TRACE(platform == WindowsPrivilege::Platform::Linux ? "Linux" : "Windows");
    Harness h;
    h.launcher.prompt = SharedResult<>();
    auto privilege = std::make_unique<WindowsPrivilege>(h.env(), platform);
    SharedResult<> restart = SharedResult<>::run(privilege->restartElevated());
    test::drainEvents();
    ASSERT_EQ(h.launcher.runs.size(), 1);
    privilege.reset();
    h.launcher.prompt->complete();
    ASSERT_TRUE(test::settle(restart));
    EXPECT_FALSE(restart.isFailed());
    EXPECT_EQ(h.launcher.detached.size(), platform == WindowsPrivilege::Platform::Linux ? 1 : 0);
    EXPECT_EQ(h.exits, 1);
  }
}

QByteArray capability(quint32 magic, quint32 permitted, int size) {
  QByteArray bytes(size, '\0');
  for (int i = 0; i < 4; ++i) {
    bytes[i] = static_cast<char>((magic >> (8 * i)) & 0xFF);
    if (size >= 8) bytes[4 + i] = static_cast<char>((permitted >> (8 * i)) & 0xFF);
  }
  return bytes;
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
    ASSERT_EQ(CoreCapabilityCopy(copyFolder()).refresh(corePath()), std::nullopt);
    WindowsPrivilege privilege(h.env(), WindowsPrivilege::Platform::Linux);
    EXPECT_EQ(test::await(privilege.isAdministrator()), c.expected);
    EXPECT_TRUE(h.launcher.runs.isEmpty());
    ASSERT_TRUE(CoreCapabilityCopy(copyFolder()).remove());
  }
}

TEST(WindowsPrivilegeTest, LinuxGrantFollowsTheCoreAndCanBeRemoved) {
  Harness h;
  h.capability = capability(0x02000001, 1u << 12, 20);
  WindowsPrivilege privilege(h.env(), WindowsPrivilege::Platform::Linux);
  EXPECT_FALSE(test::await(privilege.isAdministrator())) << "no copy yet";
  EXPECT_FALSE(privilege.hasGrantedCopy());
  test::await(privilege.restartElevated());
  EXPECT_TRUE(test::await(privilege.isAdministrator()));
  EXPECT_TRUE(privilege.hasGrantedCopy());

  writeCore("core v2");  // an update of the installed core
  EXPECT_FALSE(test::await(privilege.isAdministrator())) << "the old copy no longer counts";
  test::await(privilege.restartElevated());
  EXPECT_TRUE(test::await(privilege.isAdministrator())) << "a new grant refreshes the copy";
  QFile copy(copyFolder() + QStringLiteral("/mihomo"));
  ASSERT_TRUE(copy.open(QIODevice::ReadOnly));
  EXPECT_EQ(copy.readAll(), QByteArray("core v2"));

  EXPECT_TRUE(privilege.removeGrantedCopy());
  EXPECT_FALSE(privilege.hasGrantedCopy());
  EXPECT_FALSE(test::await(privilege.isAdministrator()));
  EXPECT_TRUE(privilege.removeGrantedCopy()) << "nothing left to remove";
}

TEST(CoreCapabilityCopyTest, AFolderOthersCanEnterIsNeverUsed) {
  writeCore("core v1");
  QDir().mkpath(copyFolder());
  QFile::setPermissions(copyFolder(), QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                          QFileDevice::ExeOwner | QFileDevice::ReadOther |
                                          QFileDevice::ExeOther);
  const CoreCapabilityCopy copy(copyFolder(), [](const QString&) { return std::optional<QByteArray>(); });
  EXPECT_NE(copy.refresh(corePath()), std::nullopt);
  EXPECT_FALSE(QFileInfo::exists(copy.copyPath()));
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
