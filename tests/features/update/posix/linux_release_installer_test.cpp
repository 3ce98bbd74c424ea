/*
 * Runs LinuxReleaseInstaller against real folders and links in a temporary directory, with the
 * outside world replaced by callbacks. A test builds an InstallRig, writes a tar package, starts
 * the installation and pumps events until the shared result settles. It then reads back the
 * `current` link, the releases folder, the recorded starts and the exit count. The new program's
 * confirmation, its end and the passing of time are all set by the rig, so a rollback can be
 * forced without waiting. Preflight is tested on the same layout and must leave it untouched.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <optional>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTimer>

#include "core/base/error_text.h"
#include "core/base/fake_clock.h"
#include "features/update/posix/linux_release_installer.h"
#include "tests/features/update/support/tar_builder.h"
#include "tests/support/root_file_checks.h"
#include "tests/support/task_runner.h"

namespace zelk {
namespace {

using test::TarEntry;
using Kind = TarEntry::Kind;

// An installation root with the running release 1.0.454, an older release and
// a leftover staging folder, and a downloaded package in its own folder.
struct InstallRig {
  // The path helpers below derive from this folder at each call, and the folder with everything in
  // it is deleted when the rig goes.
  QTemporaryDir dir;
  QString root() const { return dir.filePath(QStringLiteral("zelk")); }
  QString releases() const { return root() + QStringLiteral("/releases"); }
  QString current() const { return root() + QStringLiteral("/current"); }
  // The package has a folder of its own because the started program's `install.log` is expected
  // beside it.
  QString package() const { return dir.filePath(QStringLiteral("updates/zelk-ab12/Zelk-Setup.tar.gz")); }

  // One call of the start callback, kept as received so that a test can compare the program, its
  // arguments and its log path.
  struct Start {
    QString program;
    QStringList arguments;
    QString log;
  };
  QList<Start> starts;
  // When false, `start` answers 0, which the installer has to take as a program that did not
  // start.
  bool startSucceeds = true;
  // The started program confirms through the single-instance channel.
  bool confirms = true;
  // What the watch sees of the started program.
  bool programEnded = false;
  // Calls of the exit callback: 1 after a confirmed update, 0 after a failure, because the old
  // copy must then keep running.
  int exits = 0;
  // Declared before `made`, so it is destroyed after the rig has let go of its installer.
  FakeClock clock;
  // Lets `start` reach the installer that called it. installer() fills it before install() can
  // run, and replaces it on each call.
  std::shared_ptr<LinuxReleaseInstaller> made;
  // Default starter: it records the call, then plays the new program. It captures `this`, so a rig
  // has to stay where it was built.
  LinuxReleaseInstaller::StartProgram start = [this](const QString& p, const QStringList& a,
                                                     const QString& l) -> qint64 {
    starts.append({p, a, l});
    if (!startSucceeds) return 0;
    // The zero timer puts the confirmation off until the event loop runs again, so it arrives
    // after the installer has been given the process id. A direct call would confirm while the
    // installer is still inside the start callback.
    QTimer::singleShot(0, [this] {
      if (confirms && made) made->confirmStarted();
    });
    // Any id but 0 would do, since the rig's watch callback ignores the id it is given.
    return 4242;
  };

  // The link's target is relative, so it is read from the folder holding `current`:
  // `releases/1.0.454` means `<root>/releases/1.0.454`.
  InstallRig() {
    QDir().mkpath(releases() + QStringLiteral("/1.0.454"));
    QDir().mkpath(releases() + QStringLiteral("/1.0.400"));
    // The leftover has a subfolder, so clearing it takes a recursive removal.
    QDir().mkpath(releases() + QStringLiteral("/.staging-old/x"));
    QDir().mkpath(QFileInfo(package()).absolutePath());
    test::writeFileBytes(releases() + QStringLiteral("/1.0.454/Zelk"), "old");
    ::symlink("releases/1.0.454", QFile::encodeName(current()).constData());
  }
  // Reaches the program through `current`, the path by which the installer recognises its own
  // layout. The same file under another release is refused.
  QString running() const { return current() + QStringLiteral("/Zelk"); }
  std::shared_ptr<LinuxReleaseInstaller> installer(const QString& executable,
                                                   LinuxReleaseInstaller::StartProgram starter = {}) {
    // An empty `starter` tests false and selects the recording `start`. A test that passes its own
    // starter also loses the automatic confirmation and has to call confirmStarted() itself.
    made = std::make_shared<LinuxReleaseInstaller>(
        executable, starter ? starter : start,
        [this] {
          // Only counts and reports completion at once, so the test process outlives the exit the
          // installer asks for.
          ++exits;
          return SharedResult<>::completed();
        },
        ReleaseArchiveLimits{}, clock, [this](qint64) { return programEnded; });
    return made;
  }
  // Writes the package, installs it and pumps events for up to 20 seconds. An empty `executable`
  // stands for the running release's program.
  SharedResult<> install(const QByteArray& archive, const QString& version, const QString& executable = {}) {
    test::writeFileBytes(package(), archive);
    UpdateInfo info;
    info.latestVersion = version;
    SharedResult<> result =
        installer(executable.isEmpty() ? running() : executable)->install(package(), info);
    test::settle(result, 20000);
    return result;
  }
  // Qt returns a link's target as an absolute path, so the relative link can be compared with
  // releases() plus a version.
  QString currentTarget() const { return QFileInfo(current()).symLinkTarget(); }
  QStringList releaseNames() const {
    // Hidden is needed to see the `.staging-*` folders. Sorting by name puts them before the
    // versions, the order the expected lists use.
    return QDir(releases()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name);
  }
};

// The smallest package the installer accepts: one top folder holding an executable `Zelk` and a
// data file. The top folder keeps the name `zelk-1.0.500` whatever version a test asks for, so the
// release folder's name has to come from UpdateInfo.
QByteArray releaseArchive(const QByteArray& program = "#!/bin/sh\n", int mode = 0755) {
  return test::makeTar({{Kind::dir, "zelk-1.0.500/"},
                        {Kind::file, "zelk-1.0.500/Zelk", program, mode},
                        {Kind::file, "zelk-1.0.500/data/app.so", "so"}});
}

TEST(LinuxReleaseInstallerTest, SwitchesCurrentToTheNewReleaseAndStartsIt) {
  InstallRig rig;
  auto result = rig.install(releaseArchive(), QStringLiteral("1.0.500"));
  ASSERT_FALSE(result.isFailed()) << errorText(result.error()).toStdString();
  EXPECT_EQ(rig.currentTarget(), rig.releases() + QStringLiteral("/1.0.500"));
  // The direct target equals the fully resolved path, so `current` names the release folder in one
  // step and not through a second link.
  EXPECT_EQ(QFileInfo(rig.current()).symLinkTarget(), QFileInfo(rig.current()).canonicalFilePath());
  // 1.0.400 and `.staging-old` are gone, while 1.0.454, which was running during the update,
  // stays.
  EXPECT_EQ(rig.releaseNames(), (QStringList{"1.0.454", "1.0.500"})) << "older releases and leftovers go";
  EXPECT_TRUE(QFile::exists(rig.releases() + QStringLiteral("/1.0.500/data/app.so")));
  ASSERT_EQ(rig.starts.size(), 1);
  // The program is started through `current` and not by its release path, so the link must already
  // be switched when the start callback runs.
  EXPECT_EQ(rig.starts[0].program, rig.current() + QStringLiteral("/Zelk"));
  EXPECT_EQ(rig.starts[0].arguments, (QStringList{"--wait-for-restart", "--updated", "--confirm-update"}));
  EXPECT_EQ(rig.starts[0].log, QFileInfo(rig.package()).absolutePath() + QStringLiteral("/install.log"));
  EXPECT_EQ(rig.exits, 1);
}

// Uses the real startDetached with a shell script as the new program. The script's `echo` goes to
// the log, and its arguments go to a separate file that the test reads back.
TEST(LinuxReleaseInstallerTest, TheStartedProgramGetsExactlyItsArgumentsAndItsLog) {
  InstallRig rig;
  const QString seen = rig.dir.filePath(QStringLiteral("seen"));
  // The shell's printf repeats its format for each argument, so three arguments give three fields,
  // each closed by `|`. An argument split or joined on the way would show up as a different number
  // of fields.
  const QByteArray program =
      "#!/bin/sh\necho started\nprintf '%s|' \"$@\" > '" + QFile::encodeName(seen) + "'\n";
  test::writeFileBytes(rig.package(), releaseArchive(program));
  UpdateInfo info;
  info.latestVersion = QStringLiteral("1.0.500");
  auto installer = rig.installer(rig.running(), &LinuxReleaseInstaller::startDetached);
  auto result = installer->install(rig.package(), info);
  // Waits for the closing `|` and not for the file alone, because the shell creates the file
  // before printf writes into it.
  ASSERT_TRUE(test::waitUntil([&] {
    QFile f(seen);
    return f.open(QIODevice::ReadOnly) && f.readAll().endsWith('|');
  }));
  EXPECT_FALSE(result.isDone()) << "the old copy waits for the new one to say it is up";
  installer->confirmStarted();
  ASSERT_TRUE(test::settle(result, 20000));
  ASSERT_FALSE(result.isFailed()) << errorText(result.error()).toStdString();
  QFile f(seen);
  f.open(QIODevice::ReadOnly);
  EXPECT_EQ(f.readAll(), "--wait-for-restart|--updated|--confirm-update|");
  const QString log = QFileInfo(rig.package()).absolutePath() + QStringLiteral("/install.log");
  // The script's `started` line is its only output, so a log that is not empty proves that
  // standard output was directed there.
  ASSERT_TRUE(test::waitUntil([&] { return QFileInfo(log).size() > 0; }));
}

// Whatever fails before the new program runs leaves `current` and the
// releases as they were, and the process running.
TEST(LinuxReleaseInstallerTest, FailuresLeaveTheRunningReleaseInPlace) {
  struct Case {
    const char* name;
    QByteArray archive;
    QString version;
    bool startSucceeds;
  };
  // Only the last row pairs a package and a version that the success test accepts, so it is the
  // one meant to get as far as the start callback. As the program is started through `current`,
  // the switch has been made by then and has to be undone.
  const Case cases[] = {
      {"hostile archive",
       test::makeTar({{Kind::file, "zelk/Zelk", "x", 0755}, {Kind::symlink, "zelk/l", "/etc"}}),
       QStringLiteral("1.0.500"), true},
      {"no Zelk", test::makeTar({{Kind::file, "zelk/zelk", "x", 0755}}), QStringLiteral("1.0.500"), true},
      {"Zelk not executable", releaseArchive("x", 0644), QStringLiteral("1.0.500"), true},
      {"Zelk is a link",
       test::makeTar({{Kind::file, "zelk/a", "x", 0755}, {Kind::symlink, "zelk/Zelk", "a"}}),
       QStringLiteral("1.0.500"), true},
      {"version climbs out", releaseArchive(), QStringLiteral("../x"), true},
      {"empty version", releaseArchive(), QString(), true},
      {"version with a slash", releaseArchive(), QStringLiteral("a/b"), true},
      {"version dot-dot", releaseArchive(), QStringLiteral(".."), true},
      {"the running version", releaseArchive(), QStringLiteral("1.0.454"), true},
      {"start fails", releaseArchive(), QStringLiteral("1.0.500"), false},
  };
  // A new rig for each row keeps one failed attempt from leaving anything that the next could be
  // blamed for.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InstallRig rig;
    rig.startSucceeds = c.startSucceeds;
    auto result = rig.install(c.archive, c.version);
    ASSERT_TRUE(result.isFailed());
    EXPECT_FALSE(errorText(result.error()).isEmpty());
    EXPECT_EQ(rig.currentTarget(), rig.releases() + QStringLiteral("/1.0.454"));
    EXPECT_FALSE(QFile::exists(rig.releases() + QStringLiteral("/1.0.500")));
    EXPECT_FALSE(QFile::exists(rig.dir.filePath(QStringLiteral("x"))));
    // `.staging-old` was put there by the rig, and clean-up waits for a success. Any other staging
    // folder would have been left by the failed attempt.
    QStringList staging = rig.releaseNames().filter(QStringLiteral(".staging"));
    staging.removeAll(QStringLiteral(".staging-old"));
    EXPECT_TRUE(staging.isEmpty());
    EXPECT_FALSE(QFile::exists(rig.current() + QStringLiteral(".new")));
    EXPECT_EQ(rig.exits, 0);
  }
}

// A new program that ends before it says it is up, or stays silent, is
// rolled back: `current` names the running release again, the failed one is
// removed, older ones stay, and this copy keeps running.
TEST(LinuxReleaseInstallerTest, ANewProgramThatDoesNotConfirmIsRolledBack) {
  const struct {
    const char* name;
    bool ends;  // else silent until the limit
  } cases[] = {{"ends at start", true}, {"stays silent", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InstallRig rig;
    // Turns off the confirmation that the default starter would otherwise send by timer.
    rig.confirms = false;
    rig.programEnded = c.ends;
    test::writeFileBytes(rig.package(), releaseArchive());
    UpdateInfo info;
    info.latestVersion = QStringLiteral("1.0.500");
    // rig.install() is not used because it waits for the result, and a silent program gives none
    // until the test moves the fake clock.
    SharedResult<> result = rig.installer(rig.running())->install(rig.package(), info);
    // Time may move only once the program was started. Advanced earlier, the clock would use up
    // the limit before the installer had begun to wait. The drained events then let it reach that
    // wait.
    ASSERT_TRUE(test::waitUntil([&] { return !rig.starts.isEmpty(); }));
    test::drainEvents();
    // Stops one interval short of the limit. By then the watch has had its chance to see an ended
    // program, so that row is finished, while the silent row is still pending.
    rig.clock.advance(LinuxReleaseInstaller::kConfirmLimit - LinuxReleaseInstaller::kWatchInterval);
    test::drainEvents();
    EXPECT_EQ(result.isDone(), c.ends) << "a silent program gets the whole limit";
    // Brings the total to exactly kConfirmLimit, where the silent program is given up.
    rig.clock.advance(LinuxReleaseInstaller::kWatchInterval);
    ASSERT_TRUE(test::settle(result, 20000));
    ASSERT_TRUE(result.isFailed());
    // The text carries 1.0.454, the release that goes on running, and not the 1.0.500 that failed.
    EXPECT_EQ(errorText(result.error()), LinuxReleaseInstaller::notStartedText(QStringLiteral("1.0.454")));
    EXPECT_EQ(rig.currentTarget(), rig.releases() + QStringLiteral("/1.0.454"));
    // 1.0.400 and the old staging folder are still there, so older releases may be cleared only
    // after the new program has confirmed.
    EXPECT_EQ(rig.releaseNames(), (QStringList{".staging-old", "1.0.400", "1.0.454"}));
    EXPECT_EQ(rig.exits, 0);
  }
}

// Preflight answers without a package, so a refusal can come before anything is downloaded. The
// rows share one rig, and the checks at the end show that none of them started a program or
// changed the releases.
TEST(LinuxReleaseInstallerTest, PreflightRefusesWhatTheInstallationWould) {
  InstallRig rig;
  const QString loose = rig.dir.filePath(QStringLiteral("build/bin/Zelk"));
  QDir().mkpath(QFileInfo(loose).absolutePath());
  test::writeFileBytes(loose, "x");
  struct Case {
    const char* name;
    QString executable;
    QString version;
    QString refusal;  // the start of the text; empty: accepted
  };
  // Also serves as a marker: the loop compares a row's refusal with it to know when to take write
  // access away.
  const QString unwritable = QStringLiteral("安装目录不可写");
  // The unwritable root comes last because its mode is restored only after the loop. An earlier
  // place would make the rows after it fail for the wrong reason.
  const Case cases[] = {
      {"the layout", rig.running(), QStringLiteral("1.0.500"), {}},
      {"a program outside it", loose, QStringLiteral("1.0.500"),
       QStringLiteral("当前程序不是从可自动更新的安装目录运行")},
      {"a version installed already", rig.running(), QStringLiteral("1.0.400"),
       QStringLiteral("该版本已经安装")},
      {"a version that climbs out", rig.running(), QStringLiteral("../x"), QStringLiteral("新版本号无效")},
      {"a root this user cannot write", rig.running(), QStringLiteral("1.0.500"), unwritable},
  };
  // Stays false when root could not get a read-only mount. The test then ends by reporting the
  // untried case instead of passing as if it had been covered.
  bool unwritableTried = false;
  for (const Case& c : cases) {
    // Root writes past a folder's mode bits: for it the root is a read-only
    // mount instead.
    std::optional<test::ReadOnlyFolder> readOnly;
    if (c.refusal == unwritable) {
      if (::geteuid() == 0) {
        readOnly.emplace(rig.root());
        if (!readOnly->held()) continue;
      } else {
        ::chmod(QFile::encodeName(rig.root()).constData(), 0555);
      }
      unwritableTried = true;
    }
    UpdateInfo info;
    info.latestVersion = c.version;
    SharedResult<> checked = rig.installer(c.executable)->preflight(info);
    // No events are pumped here: preflight has to have its answer ready when it returns.
    ASSERT_TRUE(checked.isDone()) << c.name;
    EXPECT_EQ(checked.isFailed(), !c.refusal.isEmpty()) << c.name;
    if (checked.isFailed()) {
      // Compares only the start, so the text may go on with details.
      EXPECT_TRUE(errorText(checked.error()).startsWith(c.refusal)) << c.name;
    }
  }
  ::chmod(QFile::encodeName(rig.root()).constData(), 0755);
  EXPECT_TRUE(rig.starts.isEmpty());
  EXPECT_EQ(rig.releaseNames(), (QStringList{".staging-old", "1.0.400", "1.0.454"})) << "nothing changed";
  if (!unwritableTried)
    ZELK_SKIP_OR_FAIL_IN_CI("no private read-only mount for root here: the unwritable root went untried");
}

// The installer can only switch a program that runs through `current`. A loose build and a release
// that `current` does not name are both refused, with a text asking the user to install by hand.
TEST(LinuxReleaseInstallerTest, AProgramOutsideTheLayoutChangesNothing) {
  InstallRig rig;
  const QString loose = rig.dir.filePath(QStringLiteral("build/bin/Zelk"));
  QDir().mkpath(QFileInfo(loose).absolutePath());
  test::writeFileBytes(loose, "x");
  // Also a release that `current` does not name.
  const QString stray = rig.releases() + QStringLiteral("/1.0.400/Zelk");
  test::writeFileBytes(stray, "x");
  // Both programs use the same rig, so the checks after the loop cover the two attempts together.
  for (const QString& executable : {loose, stray}) {
    auto result = rig.install(releaseArchive(), QStringLiteral("1.0.500"), executable);
    ASSERT_TRUE(result.isFailed());
    EXPECT_TRUE(errorText(result.error()).contains(QStringLiteral("请手动安装新版本")));
  }
  EXPECT_EQ(rig.releaseNames(), (QStringList{".staging-old", "1.0.400", "1.0.454"}));
  EXPECT_TRUE(rig.starts.isEmpty());
}

}  // namespace
}  // namespace zelk
