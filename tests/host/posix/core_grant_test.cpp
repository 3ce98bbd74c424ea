// The core's network-administration right as the root helper hands it out:
// a root-owned copy of an installed core, for one user, that goes when the
// connection or the helper's session ends. These cases make and check real
// root-owned files, capabilities and mounts, so they need root (CI runs as
// root).
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <QByteArray>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QProcess>

#include <gtest/gtest.h>

#include "core/mihomo/core_program.h"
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

// What a program run as `uid`/`gid` (no other groups) says of its own
// effective capabilities: it is started from `path`, or from the open file
// `fd` (a descriptor kept from a grant) when that is not -1. "refused" when the
// kernel would not run it.
std::string capabilitiesOfRun(uid_t uid, gid_t gid, const std::string& path, int fd = -1) {
  int output[2];
  if (pipe2(output, O_CLOEXEC) != 0) return "no pipe";
  char* const argv[] = {const_cast<char*>("cat"), const_cast<char*>("/proc/self/status"), nullptr};
  char* const envp[] = {nullptr};
  const pid_t pid = fork();
  if (pid == 0) {
    if (dup2(output[1], STDOUT_FILENO) < 0 || setgroups(0, nullptr) != 0 || setgid(gid) != 0 ||
        setuid(uid) != 0)
      _exit(125);
    if (fd >= 0) {
      execveat(fd, "", argv, envp, AT_EMPTY_PATH);
    } else {
      execve(path.c_str(), argv, envp);
    }
    _exit(126);
  }
  close(output[1]);
  QByteArray status;
  for (;;) {
    pollfd ready{output[0], POLLIN, 0};
    if (poll(&ready, 1, test::kTestWaitLimitMs) <= 0) break;
    char buffer[4096];
    const ssize_t n = read(output[0], buffer, sizeof buffer);
    if (n <= 0) break;
    status.append(buffer, n);
  }
  close(output[0]);
  int code = 0;
  if (pid < 0 || waitpid(pid, &code, 0) != pid) return "did not run";
  if (!WIFEXITED(code) || WEXITSTATUS(code) != 0) return "refused";
  for (const QByteArray& line : status.split('\n')) {
    if (line.startsWith("CapEff:")) return line.mid(7).trimmed().toStdString();
  }
  return "no capability line";
}

constexpr const char* kNetAdminOnly = "0000000000001000";
constexpr const char* kNoCapability = "0000000000000000";

// The files under `folder` (hidden ones too) that carry a capability.
QStringList filesWithARight(const QString& folder) {
  QStringList found;
  QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                  QDirIterator::Subdirectories);
  while (it.hasNext()) {
    const QString path = it.next();
    if (capabilityOf(QFile::encodeName(path).toStdString())) found << path;
  }
  return found;
}

// For its span, the calling thread has a mount namespace of its own (its
// children inherit it), where `mount` puts filesystems no other process sees.
class PrivateMounts {
 public:
  PrivateMounts() {
    m_held = unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
  }
  ~PrivateMounts() {
    for (auto it = m_mounted.rbegin(); it != m_mounted.rend(); ++it) umount2(it->c_str(), MNT_DETACH);
  }
  PrivateMounts(const PrivateMounts&) = delete;
  PrivateMounts& operator=(const PrivateMounts&) = delete;
  bool held() const { return m_held; }
  bool mount(const std::string& type, const std::string& at, unsigned long flags) {
    if (::mount(type.c_str(), at.c_str(), type.c_str(), flags, "mode=0755") != 0) return false;
    m_mounted.push_back(at);
    return true;
  }

 private:
  bool m_held = false;
  std::vector<std::string> m_mounted;
};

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
  }
  void TearDown() override {
    if (!m_base.empty()) QDir(QString::fromStdString(m_base)).removeRecursively();
  }

  // A fresh folder of root's for the case's files, where the copies' place
  // would be: a filesystem that honours a file's right.
  virtual std::string makeBase() {
    char pattern[] = "/var/lib/zelk-grant-test.XXXXXX";
    return mkdtemp(pattern) ? std::string(pattern) : std::string();
  }

  std::string installedFolder() const { return m_base + "/installed"; }
  std::string installedCore() const { return installedFolder() + "/mihomo"; }
  std::string copyPath() const { return grantedCorePath(m_place.root, m_place.uid); }

  std::string effectiveCapabilitiesAs(uid_t uid, gid_t gid) const {
    return capabilitiesOfRun(uid, gid, copyPath());
  }

  passwd m_user{};
  std::string m_base;
  GrantedCorePlace m_place;
};

TEST_F(CoreGrantTest, GrantMakesARootCopyThatOnlyTheUserRunsWithTheRight) {
  // A copy of an older core is replaced: the right always goes with the
  // installed bytes, and leaves the replaced file, which a descriptor kept
  // from the first grant could otherwise still run.
  ASSERT_EQ(grantCore(installedCore(), m_place), "");
  const int replaced = open(copyPath().c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(replaced, 0);
  writeFile(installedCore(), readFile(kCoreStandIn) + QByteArray("\n"), 0755);
  ASSERT_EQ(grantCore(installedCore(), m_place), "");
  EXPECT_EQ(capabilitiesOfRun(m_user.pw_uid, m_user.pw_gid, "", replaced), kNoCapability);
  close(replaced);

  EXPECT_EQ(readFile(copyPath()), readFile(installedCore()));
  for (const auto& [path, type] :
       {std::pair{copyPath(), S_IFREG}, std::pair{grantedCoreFolder(m_place.root, m_place.uid), S_IFDIR}}) {
    const struct stat info = statOf(path);
    EXPECT_EQ(info.st_mode & S_IFMT, mode_t(type)) << path;
    EXPECT_EQ(info.st_uid, 0u) << path << ": the user must not change it";
    EXPECT_EQ(info.st_gid, 0u) << path << ": no group lets anyone in";
    EXPECT_EQ(info.st_mode & 07777, 0750u) << path << ": the user runs it, others do not";
  }
  const std::optional<QByteArray> capability = capabilityOf(copyPath());
  ASSERT_TRUE(capability.has_value());
  EXPECT_TRUE(CoreCapabilityCopy::grantsNetAdmin(*capability));
  EXPECT_FALSE(capabilityOf(installedCore()).has_value()) << "the installed core stays a plain file";

  // The kernel's view: the user's run of the copy holds CAP_NET_ADMIN and
  // nothing else; nobody else runs it at all, whatever group they act through.
  EXPECT_EQ(effectiveCapabilitiesAs(m_user.pw_uid, m_user.pw_gid), kNetAdminOnly);
  const passwd* other = getpwnam("daemon");
  ASSERT_NE(other, nullptr);
  ASSERT_NE(other->pw_uid, m_user.pw_uid);
  struct Outsider {
    const char* what;
    gid_t gid;
  };
  for (const Outsider& outsider : {Outsider{"another account", other->pw_gid},
                                   Outsider{"an account sharing the user's primary group", m_user.pw_gid},
                                   Outsider{"an account in the copy's group (root's)", 0}}) {
    SCOPED_TRACE(outsider.what);
    EXPECT_EQ(effectiveCapabilitiesAs(other->pw_uid, outsider.gid), "refused");
  }

  EXPECT_EQ(revokeCore(m_place), "");
  EXPECT_FALSE(QFile::exists(QString::fromStdString(copyPath())));
  EXPECT_FALSE(QFile::exists(QString::fromStdString(grantedCoreFolder(m_place.root, m_place.uid))));
  EXPECT_EQ(revokeCore(m_place), "") << "nothing left to revoke";
}

// Our core run with the right takes nothing from its caller's environment
// that could steer it: the test switches (here: end at once with code 7) are
// ignored, as the toolkit's plugin paths are.
TEST_F(CoreGrantTest, OurCoreWithTheRightIgnoresItsCallersSwitches) {
  writeFile(installedCore(), readFile(ZELK_TEST_CORE), 0755);
  ASSERT_EQ(grantCore(installedCore(), m_place), "");
  const auto exitCodeAs = [this](const std::string& program) {
    QProcess run;
    const uid_t uid = m_user.pw_uid;
    const gid_t gid = m_user.pw_gid;
    run.setChildProcessModifier([uid, gid] {
      if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0) _exit(125);
    });
    QProcessEnvironment environment;
    environment.insert(QStringLiteral("ZELK_STANDIN_FAULTS"), QStringLiteral("exit-at-start=7"));
    environment.insert(QStringLiteral("QT_PLUGIN_PATH"), QStringLiteral("/nonexistent"));
    run.setProcessEnvironment(environment);
    // A document that does not exist: a core that goes on ends at once.
    run.start(QString::fromStdString(program),
              {QStringLiteral("-d"), QStringLiteral("/nonexistent"), QStringLiteral("-f"),
               QStringLiteral("/nonexistent/config.yaml")});
    if (!run.waitForFinished(test::kTestWaitLimitMs)) return -1;
    return run.exitStatus() == QProcess::NormalExit ? run.exitCode() : -2;
  };
  EXPECT_EQ(exitCodeAs(installedCore()), 7) << "without the right the switch works";
  const int granted = exitCodeAs(copyPath());
  EXPECT_NE(granted, 7) << "the copy with the right obeyed its caller's switch";
  EXPECT_GT(granted, 0);
}

// Where the kernel would ignore the copy's right, or nothing but a group
// could let the user in, the helper makes no copy and says why.
TEST_F(CoreGrantTest, GrantRefusesAPlaceThatCannotHoldTheRight) {
  struct Case {
    const char* what;
    const char* filesystem;
    unsigned long flags;
    const char* reason;
  };
  const Case cases[] = {
      {"a nosuid mount (the /run of a systemd desktop)", "tmpfs", MS_NOSUID | MS_NODEV, "nosuid"},
      {"a noexec mount", "tmpfs", MS_NOEXEC, "noexec"},
      {"a filesystem without access lists", "ramfs", 0, "access lists"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string root = m_base + "/" + c.filesystem + std::to_string(c.flags);
    ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
    PrivateMounts mounts;
    if (!mounts.held() || !mounts.mount(c.filesystem, root, c.flags))
      ZELK_SKIP_OR_FAIL_IN_CI(std::string("cannot mount ") + c.filesystem + " in a namespace of its own");
    GrantedCorePlace place = m_place;
    place.root = root + "/grants";
    const std::string why = grantCore(installedCore(), place);
    EXPECT_NE(why.find(c.reason), std::string::npos) << why;
    EXPECT_EQ(filesWithARight(QString::fromStdString(root)), QStringList());
  }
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

// The helper as pkexec starts it for the user "daemon". The helper was built
// to grant the core at ZELK_TEST_INSTALLED_CORE only, and to keep its copies
// in ZELK_TEST_GRANTED_CORE_ROOT, both in a folder of the cases' own.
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
    m_place.root = ZELK_TEST_GRANTED_CORE_ROOT;
    ASSERT_EQ(m_place.root.rfind(m_base + "/", 0), 0u) << "the copies lie in the cases' folder";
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

// A desktop as systemd lays it out: /run a tmpfs mounted nosuid and noexec.
// The copy still gives the user's run the right, and after revoke no file
// holds it: not the copies' place, not the file a descriptor kept from the
// grant still reaches.
TEST_F(HelperGrantTest, TheRightReachesTheCoreWhereRunIsNosuidAndLeavesWithRevoke) {
  PrivateMounts mounts;
  if (!mounts.held() || !mounts.mount("tmpfs", "/run", MS_NOSUID | MS_NOEXEC | MS_NODEV))
    ZELK_SKIP_OR_FAIL_IN_CI("cannot mount a tmpfs on /run in a namespace of its own");
  QProcess helper;
  startHelper(helper);
  ASSERT_EQ(ask(helper, "grant " + QByteArray::fromStdString(installedCore())), "ok");
  const int kept = open(copyPath().c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(kept, 0);

  EXPECT_EQ(effectiveCapabilitiesAs(m_user.pw_uid, m_user.pw_gid), kNetAdminOnly);
  // The program's own view: the copy counts, the mount included, and the
  // kernel's word on the running copy says it holds the right; the installed
  // core run the same way does not.
  EXPECT_TRUE(CoreCapabilityCopy(QString::fromStdString(grantedCoreFolder(m_place.root, m_place.uid)))
                  .isCurrentFor(QString::fromStdString(installedCore())));
  for (const auto& [program, holds] : {std::pair{copyPath(), true}, std::pair{installedCore(), false}}) {
    SCOPED_TRACE(program);
    QProcess running;  // the stand-in waits for its input to end
    const uid_t uid = m_user.pw_uid;
    const gid_t gid = m_user.pw_gid;
    running.setChildProcessModifier([uid, gid] {
      if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0) _exit(125);
    });
    running.start(QString::fromStdString(program), QStringList());
    ASSERT_TRUE(running.waitForStarted(test::kTestWaitLimitMs));
    EXPECT_EQ(coreRightMissing(running.processId()).isEmpty(), holds);
    running.closeWriteChannel();
    EXPECT_TRUE(running.waitForFinished(test::kTestWaitLimitMs));
  }

  EXPECT_EQ(ask(helper, "revoke"), "ok");
  EXPECT_FALSE(copyExists());
  EXPECT_EQ(filesWithARight(QString::fromStdString(m_base)), QStringList());
  EXPECT_FALSE(capabilityOf("/proc/self/fd/" + std::to_string(kept)).has_value());
  EXPECT_EQ(capabilitiesOfRun(m_user.pw_uid, m_user.pw_gid, "", kept), kNoCapability)
      << "a descriptor kept from the grant runs the core with the right";
  close(kept);
  helper.closeWriteChannel();
  ASSERT_TRUE(helper.waitForFinished(test::kTestWaitLimitMs));
}

// A helper that could not clean up (a power cut, a kill) leaves the copy with
// the right; the user's next session takes it away before anything else.
TEST_F(HelperGrantTest, ACopyALostSessionLeftGoesWhenTheNextOneStarts) {
  QProcess lost;
  startHelper(lost);
  ASSERT_EQ(ask(lost, "grant " + QByteArray::fromStdString(installedCore())), "ok");
  lost.kill();
  ASSERT_TRUE(lost.waitForFinished(test::kTestWaitLimitMs));
  ASSERT_TRUE(copyExists());

  QProcess next;
  startHelper(next);
  // Any answer shows the session has started.
  EXPECT_TRUE(ask(next, "grant").startsWith("error "));
  EXPECT_FALSE(copyExists());
  EXPECT_EQ(filesWithARight(QString::fromStdString(m_base)), QStringList());
  next.closeWriteChannel();
  ASSERT_TRUE(next.waitForFinished(test::kTestWaitLimitMs));
}

TEST_F(HelperGrantTest, RefusedGrantsLeaveNoCopy) {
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

}  // namespace
}  // namespace zelk
