// The core's network-administration right as the root helper hands it out:
// a root-owned copy of an installed core, for one user, that goes when the
// connection or the helper's session ends. These cases make and check real
// root-owned files and capabilities, so they need root (CI runs as root).
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <optional>
#include <string>

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QProcess>

#include <gtest/gtest.h>

#include "core/mihomo/posix/core_capability_copy.h"
#include "core/mihomo/posix/granted_core.h"
#include "tests/support/root_file_checks.h"
#include "tests/support/task_runner.h"
#include "tests/support/test_env.h"

namespace zelk {
namespace {

// A real program stands for the core: the copy is run as the user to see
// the right it carries.
constexpr const char* kCoreStandIn = "/bin/cat";

std::optional<QByteArray> capabilityOf(const std::string& path) {
  QByteArray value(64, '\0');
  const ssize_t n = getxattr(path.c_str(), "security.capability", value.data(), value.size());
  if (n <= 0) return std::nullopt;
  value.resize(n);
  return value;
}

struct stat statOf(const std::string& path) {
  struct stat info {};
  EXPECT_EQ(lstat(path.c_str(), &info), 0) << path;
  return info;
}

void writeFile(const std::string& path, const QByteArray& bytes, mode_t mode) {
  QFile file(QString::fromStdString(path));
  ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path;
  ASSERT_EQ(file.write(bytes), bytes.size());
  file.close();
  ASSERT_EQ(chmod(path.c_str(), mode), 0);
}

QByteArray readFile(const std::string& path) {
  QFile file(QString::fromStdString(path));
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// A folder of root's in folders of root's (a test folder in /tmp would fail
// the checks, as it should: everyone may write /tmp), holding an installed
// core and the place of the copies.
class CoreGrantTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) ZELK_SKIP_OR_FAIL_IN_CI("granting a file capability needs root");
    const passwd* nobody = getpwnam("nobody");
    if (!nobody) ZELK_SKIP_OR_FAIL_IN_CI("the user \"nobody\" is missing");
    m_user = *nobody;
    m_base = makeBase();
    ASSERT_FALSE(m_base.empty());
    // The user must reach the copy below it; nobody may write here but root.
    ASSERT_EQ(chmod(m_base.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(installedFolder().c_str(), 0755), 0);
    writeFile(installedCore(), readFile(kCoreStandIn), 0755);
    m_place.root = m_base + "/grants";
    m_place.uid = m_user.pw_uid;
    m_place.gid = m_user.pw_gid;
  }
  void TearDown() override {
    if (!m_base.empty()) QDir(QString::fromStdString(m_base)).removeRecursively();
  }

  // A fresh folder of root's for the case's files.
  virtual std::string makeBase() {
    char pattern[] = "/run/zelk-grant-test.XXXXXX";
    return mkdtemp(pattern) ? std::string(pattern) : std::string();
  }

  std::string installedFolder() const { return m_base + "/installed"; }
  std::string installedCore() const { return installedFolder() + "/mihomo"; }
  std::string copyPath() const { return grantedCorePath(m_place.root, m_place.uid); }

  // Runs the granted copy as `uid`/`gid`, reading its own status: the
  // effective capability line, or the reason it did not run.
  std::string effectiveCapabilitiesAs(uid_t uid, gid_t gid) const {
    QProcess run;
    run.setChildProcessModifier([uid, gid] {
      if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0) _exit(125);
    });
    run.start(QString::fromStdString(copyPath()), {QStringLiteral("/proc/self/status")});
    // The kernel's refusal to run it shows as a failed start.
    if (!run.waitForFinished(test::kTestWaitLimitMs))
      return run.error() == QProcess::FailedToStart ? "refused" : "did not end";
    if (run.exitStatus() != QProcess::NormalExit || run.exitCode() != 0) return "refused";
    for (const QByteArray& line : run.readAllStandardOutput().split('\n')) {
      if (line.startsWith("CapEff:")) return line.mid(7).trimmed().toStdString();
    }
    return "no capability line";
  }

  passwd m_user{};
  std::string m_base;
  GrantedCorePlace m_place;
};

TEST_F(CoreGrantTest, GrantMakesARootCopyThatOnlyTheUserRunsWithTheRight) {
  // A copy of an older core is replaced: the right always goes with the
  // installed bytes.
  ASSERT_EQ(grantCore(installedCore(), m_place), "");
  writeFile(installedCore(), readFile(kCoreStandIn) + QByteArray("\n"), 0755);
  ASSERT_EQ(grantCore(installedCore(), m_place), "");

  EXPECT_EQ(readFile(copyPath()), readFile(installedCore()));
  for (const auto& [path, type] :
       {std::pair{copyPath(), S_IFREG}, std::pair{grantedCoreFolder(m_place.root, m_place.uid), S_IFDIR}}) {
    const struct stat info = statOf(path);
    EXPECT_EQ(info.st_mode & S_IFMT, mode_t(type)) << path;
    EXPECT_EQ(info.st_uid, 0u) << path << ": the user must not change it";
    EXPECT_EQ(info.st_gid, m_user.pw_gid) << path;
    EXPECT_EQ(info.st_mode & 07777, 0750u) << path << ": the user runs it, others do not";
  }
  const std::optional<QByteArray> capability = capabilityOf(copyPath());
  ASSERT_TRUE(capability.has_value());
  EXPECT_TRUE(CoreCapabilityCopy::grantsNetAdmin(*capability));
  EXPECT_FALSE(capabilityOf(installedCore()).has_value()) << "the installed core stays a plain file";

  // The kernel's view: the user's run of the copy holds CAP_NET_ADMIN and
  // nothing else; another user cannot run it at all.
  EXPECT_EQ(effectiveCapabilitiesAs(m_user.pw_uid, m_user.pw_gid), "0000000000001000");
  const passwd* other = getpwnam("daemon");
  ASSERT_NE(other, nullptr);
  ASSERT_NE(other->pw_gid, m_user.pw_gid);
  EXPECT_EQ(effectiveCapabilitiesAs(other->pw_uid, other->pw_gid), "refused");

  EXPECT_EQ(revokeCore(m_place), "");
  EXPECT_FALSE(QFile::exists(QString::fromStdString(copyPath())));
  EXPECT_FALSE(QFile::exists(QString::fromStdString(grantedCoreFolder(m_place.root, m_place.uid))));
  EXPECT_EQ(revokeCore(m_place), "") << "nothing left to revoke";
}

TEST_F(CoreGrantTest, GrantRefusesWhatTheUserCouldHaveWrittenOrSteered) {
  const std::string user = std::to_string(m_user.pw_uid);
  struct Case {
    const char* what;
    // Sets up the fault; returns the core path to ask for.
    std::function<std::string()> arrange;
  };
  const Case cases[] = {
      {"a relative path", [] { return std::string("installed/mihomo"); }},
      {"a path with \"..\"", [&] { return installedFolder() + "/../installed/mihomo"; }},
      {"a link to the core",
       [&] {
         const std::string link = m_base + "/link";
         EXPECT_EQ(symlink(installedCore().c_str(), link.c_str()), 0);
         return link;
       }},
      {"a missing file", [&] { return installedFolder() + "/missing"; }},
      {"a folder", [&] { return installedFolder(); }},
      {"a core the user owns",
       [&] {
         EXPECT_EQ(chown(installedCore().c_str(), m_user.pw_uid, m_user.pw_gid), 0);
         return installedCore();
       }},
      {"a core its group may write",
       [&] {
         EXPECT_EQ(chmod(installedCore().c_str(), 0775), 0);
         return installedCore();
       }},
      {"a core in a folder the user owns",
       [&] {
         EXPECT_EQ(chown(installedFolder().c_str(), m_user.pw_uid, m_user.pw_gid), 0);
         return installedCore();
       }},
      {"a core in a folder everyone may write (like /tmp)",
       [&] {
         EXPECT_EQ(chmod(installedFolder().c_str(), 01777), 0);
         return installedCore();
       }},
      {"the user's folder of copies made by the user",
       [&] {
         EXPECT_EQ(mkdir(m_place.root.c_str(), 0755), 0);
         const std::string folder = grantedCoreFolder(m_place.root, m_place.uid);
         EXPECT_EQ(mkdir(folder.c_str(), 0755), 0);
         EXPECT_EQ(chown(folder.c_str(), m_user.pw_uid, m_user.pw_gid), 0);
         return installedCore();
       }},
      {"the folder of copies owned by the user",
       [&] {
         EXPECT_EQ(mkdir(m_place.root.c_str(), 0755), 0);
         EXPECT_EQ(chown(m_place.root.c_str(), m_user.pw_uid, m_user.pw_gid), 0);
         return installedCore();
       }},
      {"the folder of copies as a link to the user's folder",
       [&] {
         const std::string target = m_base + "/users-own";
         EXPECT_EQ(mkdir(target.c_str(), 0755), 0);
         EXPECT_EQ(chown(target.c_str(), m_user.pw_uid, m_user.pw_gid), 0);
         EXPECT_EQ(symlink(target.c_str(), m_place.root.c_str()), 0);
         return installedCore();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    const std::string core = c.arrange();
    EXPECT_NE(grantCore(core, m_place), "");
    EXPECT_FALSE(capabilityOf(copyPath()).has_value()) << "no copy with the right";
    EXPECT_FALSE(capabilityOf(m_base + "/users-own/" + user + "/mihomo").has_value());
  }
}

// The helper as pkexec starts it for the user: the copy it makes lives in
// the real place, for "daemon", whose primary group Debian gives it alone. The
// helper was built to grant the core at ZELK_TEST_INSTALLED_CORE only.
class HelperGrantTest : public CoreGrantTest {
 protected:
  void SetUp() override {
    CoreGrantTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_EQ(installedCore(), ZELK_TEST_INSTALLED_CORE);
    const passwd* daemon = getpwnam("daemon");
    if (!daemon) ZELK_SKIP_OR_FAIL_IN_CI("the user \"daemon\" is missing");
    m_user = *daemon;
    m_place.uid = m_user.pw_uid;
    m_place.gid = m_user.pw_gid;
    m_place.root = kGrantedCoreRoot;
    revokeCore(m_place);
  }
  std::string makeBase() override {
    const std::string installed = ZELK_TEST_INSTALLED_CORE;
    const std::string base = installed.substr(0, installed.rfind("/installed/"));
    QDir(QString::fromStdString(base)).removeRecursively();  // a run that died left it
    return mkdir(base.c_str(), 0755) == 0 ? base : std::string();
  }
  void TearDown() override {
    if (!m_base.empty()) revokeCore(m_place);
    CoreGrantTest::TearDown();
  }

  void startHelper(QProcess& helper, const QStringList& arguments = {}) const {
    startHelperFor(m_user.pw_uid, helper, arguments);
  }
  static void startHelperFor(uid_t uid, QProcess& helper, const QStringList& arguments = {}) {
    QProcessEnvironment environment;
    environment.insert(QStringLiteral("PKEXEC_UID"), QString::number(uid));
    helper.setProcessEnvironment(environment);
    helper.start(test::binDir() + QStringLiteral("/zelk-guard-helper-for-tests"), arguments);
    ASSERT_TRUE(helper.waitForStarted(test::kTestWaitLimitMs));
  }

  // Requests go to `writer` (the helper itself, or a program whose output is
  // the helper's input); the answers come from the helper.
  static QByteArray ask(QProcess& writer, QProcess& helper, const QByteArray& line) {
    writer.write(line + "\n");
    // A relay's input is written out only while it is waited on.
    if (&writer != &helper) writer.waitForBytesWritten(test::kTestWaitLimitMs);
    while (!helper.canReadLine()) {
      if (!helper.waitForReadyRead(test::kTestWaitLimitMs)) return "no answer";
    }
    return helper.readLine().trimmed();
  }
  static QByteArray ask(QProcess& helper, const QByteArray& line) { return ask(helper, helper, line); }

  bool copyExists() const { return QFile::exists(QString::fromStdString(copyPath())); }
};

TEST_F(HelperGrantTest, TheRightGoesWithRevokeAndWithTheSession) {
  struct Case {
    const char* what;
    // The program's end of the helper's input dies with it: a relay stands
    // for the program there.
    bool relayed;
    std::function<void(QProcess& writer, QProcess& helper)> end;
  };
  const Case cases[] = {
      {"the program closes the helper's input", false,
       [](QProcess& writer, QProcess&) { writer.closeWriteChannel(); }},
      {"the program dies", true, [](QProcess& writer, QProcess&) { writer.kill(); }},
      {"the helper is asked to end", false, [](QProcess&, QProcess& helper) { helper.terminate(); }},
  };
  const QByteArray grant = "grant " + QByteArray::fromStdString(installedCore());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    QProcess relay;
    QProcess helper;
    if (c.relayed) {
      relay.setStandardOutputProcess(&helper);
      relay.start(QStringLiteral("/bin/cat"), QStringList());
      ASSERT_TRUE(relay.waitForStarted(test::kTestWaitLimitMs));
    }
    startHelper(helper);
    QProcess& writer = c.relayed ? relay : helper;
    ASSERT_EQ(ask(writer, helper, grant), "ok");
    EXPECT_TRUE(copyExists());
    EXPECT_EQ(ask(writer, helper, "revoke"), "ok");
    EXPECT_FALSE(copyExists()) << "TUN stopped";
    ASSERT_EQ(ask(writer, helper, grant), "ok");
    ASSERT_TRUE(copyExists());
    c.end(writer, helper);
    ASSERT_TRUE(helper.waitForFinished(test::kTestWaitLimitMs));
    EXPECT_FALSE(copyExists()) << "the right outlived the session";
    relay.waitForFinished(test::kTestWaitLimitMs);
  }
}

TEST_F(HelperGrantTest, RefusedGrantsLeaveNoCopy) {
  const passwd* nobody = getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  // The same bytes, root's alone, at another place: any root-owned program
  // (an interpreter, say) would be the right for anything.
  const std::string elsewhere = m_base + "/elsewhere";
  ASSERT_EQ(mkdir(elsewhere.c_str(), 0755), 0);
  writeFile(elsewhere + "/mihomo", readFile(installedCore()), 0755);
  struct Case {
    const char* what;
    uid_t user;
    QByteArray line;
    // Sets up the fault.
    std::function<void()> arrange = [] {};
  };
  const Case cases[] = {
      {"a root-owned program that is not the installed core", m_user.pw_uid,
       "grant " + QByteArray::fromStdString(elsewhere + "/mihomo")},
      {"the installed core for a user whose primary group others share (nobody's nogroup)", nobody->pw_uid,
       "grant " + QByteArray::fromStdString(installedCore())},
      {"an installed core the user owns", m_user.pw_uid,
       "grant " + QByteArray::fromStdString(installedCore()),
       [&] { ASSERT_EQ(chown(installedCore().c_str(), m_user.pw_uid, m_user.pw_gid), 0); }},
      {"no core", m_user.pw_uid, "grant"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.arrange();
    QProcess helper;
    startHelperFor(c.user, helper);
    EXPECT_TRUE(ask(helper, c.line).startsWith("error ")) << c.line.toStdString();
    EXPECT_FALSE(QFile::exists(QString::fromStdString(grantedCorePath(m_place.root, c.user))));
    helper.closeWriteChannel();
    ASSERT_TRUE(helper.waitForFinished(test::kTestWaitLimitMs));
  }

  // From the arguments nothing could revoke it later.
  ASSERT_EQ(chown(installedCore().c_str(), 0, 0), 0);
  QProcess once;
  startHelper(once, {QStringLiteral("grant"), QString::fromStdString(installedCore())});
  ASSERT_TRUE(once.waitForFinished(test::kTestWaitLimitMs));
  EXPECT_NE(once.exitCode(), 0);
  EXPECT_TRUE(once.readAllStandardOutput().startsWith("error invalid request"));
  EXPECT_FALSE(copyExists());
}

// Who else could run a copy whose group is the user's primary group.
TEST(GrantedCoreGroupTest, OtherMembersOfTheUsersGroup) {
  const std::vector<Account> accounts = {
      {"root", 0, 0}, {"ann", 1000, 1000}, {"bob", 1001, 100}, {"cat", 1002, 100}, {"dan", 1003, 1003}};
  struct Row {
    const char* what;
    unsigned uid;
    unsigned gid;
    std::vector<std::string> listed;
    std::vector<std::string> others;
  };
  const Row rows[] = {
      {"a group of the user's own", 1000, 1000, {}, {}},
      {"the user listed in its own group", 1000, 1000, {"ann"}, {}},
      {"another account's primary group too (a shared \"users\")", 1001, 100, {}, {"cat"}},
      {"another account listed as a member", 1000, 1000, {"dan"}, {"dan"}},
      {"a listed name no account has", 1000, 1000, {"ghost"}, {"ghost"}},
      {"root in the group", 1003, 1003, {"root"}, {}},
      {"root's own group, for root", 0, 0, {}, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(otherGroupMembers(row.uid, row.gid, accounts, row.listed), row.others);
  }
}

}  // namespace
}  // namespace zelk
