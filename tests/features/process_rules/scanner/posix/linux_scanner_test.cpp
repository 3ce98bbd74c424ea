/*
 * Runs the Linux process scanner against a temporary tree of programs, desktop files, icons and
 * made-up proc folders, then the code that uses its results: rule icons, the cached application
 * list and the icon widget. The fixture writes the tree and fills the options; a test adds files
 * of its own and changes the options before it builds a scanner from them. Order matters for
 * icons, since a scanner keeps what it knows about applications between look-ups and renews it in
 * scanInstalled. Asynchronous results are waited for with awaitResult.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <QBuffer>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QTemporaryDir>

#include "core/i18n/app_i18n.h"
#include "core/storage/process_rules_cache.h"
#include "features/process_rules/scanner/posix/linux_process_scanner.h"
#include "features/process_rules/scanner/scan_state.h"
#include "ui/widgets/executable_icon.h"
#include "tests/core/storage/box_fs_helper.h"

using namespace zelk;
using namespace zelk::posix;
using test::awaitResult;

namespace {

// Creates missing parent folders, so a test can name a file anywhere in the tree. A failed
// ASSERT_TRUE returns from this helper alone; the calling test goes on with the failure recorded.
void write(const QString& path, const QByteArray& bytes, bool executable = false) {
  QDir().mkpath(QFileInfo(path).absolutePath());
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
  file.write(bytes);
  file.close();
  // A newly created file has no run bit, so a file written without the flag, such as plain, cannot
  // count as a program.
  if (executable) file.setPermissions(file.permissions() | QFileDevice::ExeOwner);
}

// The first bytes of an ELF program: what the kernel runs as it is.
const QByteArray kProgram = QByteArray("\x7f" "ELF\x02\x01\x01", 7);

// Encodes a 16 by 16 image of one colour. Cached icons are expected at 64 by 64, so the size tells
// a converted icon from the source file.
QByteArray png(QColor color) {
  QImage image(16, 16, QImage::Format_ARGB32);
  image.fill(color);
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "PNG");
  return bytes;
}

// A temporary XDG tree: two application folders, a bin folder on the search
// path, and icon files.
class LinuxScannerTest : public ::testing::Test {
 protected:
  // Of the desktop files written here, two show up in the list: Alpha and beta. The rest fail a
  // filter or start the same executable as Alpha and are merged with it.
  void SetUp() override {
    root = dir.path();
    bin = root + "/bin";
    // Programs, not scripts: a script runs as its interpreter.
    write(bin + "/alpha", kProgram, true);
    write(bin + "/beta-tool", kProgram, true);
    write(bin + "/plain", "not executable");
    write(bin + "/uninstall", "#!/bin/sh\n", true);
    write(root + "/icons/alpha.png", png(Qt::red));
    write(root + "/icons/broken.png", "this is no image");
    const QString apps = root + "/home/applications";
    // Exec is a bare name that has to be found through searchPath, and %U is a field code that is
    // no part of the command.
    write(apps + "/alpha.desktop",
          "[Desktop Entry]\nType=Application\nName=Alpha\nName[zh_CN]=阿尔法\nExec=alpha %U\nIcon=" +
              (root + "/icons/alpha.png").toUtf8() + "\n");
    // Lies in a subfolder, quotes an absolute program path and names an icon that cannot be
    // decoded: beta is listed but yields no icon.
    write(apps + "/sub/beta.desktop", "[Desktop Entry]\nType=Application\nName=beta\nExec=\"" + bin.toUtf8() +
                                          "/beta-tool\" --x\nIcon=" + (root + "/icons/broken.png").toUtf8() +
                                          "\n");
    write(apps + "/hidden.desktop",
          "[Desktop Entry]\nType=Application\nName=H\nExec=alpha\nNoDisplay=true\n");
    write(apps + "/link.desktop", "[Desktop Entry]\nType=Link\nName=L\nExec=alpha\n");
    write(apps + "/noexec.desktop", "[Desktop Entry]\nType=Application\nName=N\n");
    write(apps + "/plain.desktop", "[Desktop Entry]\nType=Application\nName=P\nExec=plain\n");
    write(apps + "/tryexec.desktop",
          "[Desktop Entry]\nType=Application\nName=T\nExec=alpha\nTryExec=missing\n");
    write(apps + "/codes.desktop", "[Desktop Entry]\nType=Application\nName=C\nExec=%f alpha\n");
    write(apps + "/uninstall.desktop", "[Desktop Entry]\nType=Application\nName=U\nExec=uninstall\n");
    write(apps + "/odd.desktop", "[Desktop Entry]\nType=Application\nName=\xff\xfe Odd\nExec=alpha\n");
    // The same id in a later folder is hidden by the first.
    write(root + "/system/applications/alpha.desktop",
          "[Desktop Entry]\nType=Application\nName=Shadowed\nExec=alpha\n");
    options.appDirs = {apps, root + "/system/applications"};
    options.searchPath = {bin};
    // The folder is not created here. The scanner makes it on the first icon, and one test puts a
    // link in its place beforehand.
    options.cacheDir = root + "/cache/zelk/process_icons_v2";
  }

  // GoogleTest builds a new fixture for each test and this member deletes the tree with it, so
  // files and options changed by one test do not reach the next.
  QTemporaryDir dir;
  QString root, bin;
  LinuxProcessScanner::Options options;
};

// procRoot keeps its default here, so this reads the real process list, in which the test program
// itself is the one entry sure to exist.
TEST_F(LinuxScannerTest, FindsItsOwnProcessWithItsPath) {
  LinuxProcessScanner scanner(options);
  const auto processes = scanner.runningProcesses();
  const auto self = std::find_if(processes.begin(), processes.end(),
                                 [](const RunningProcess& p) { return p.processId == ::getpid(); });
  ASSERT_NE(self, processes.end());
  // The kernel reports the running file with links resolved, so the expected path is resolved too.
  EXPECT_EQ(self->executablePath, QFileInfo(QCoreApplication::applicationFilePath()).canonicalFilePath());
  // The whole base name, longer than comm's 15 characters.
  EXPECT_EQ(self->name, QFileInfo(QCoreApplication::applicationFilePath()).fileName());
}

// Folder 12 has a name and a status but no link to an executable, folder 13 is empty, and self is
// not a number. Just 12 may be listed.
TEST_F(LinuxScannerTest, AProcEntryWithoutLinkKeepsAnEmptyPathAndVanishedOnesAreSkipped) {
  const QString proc = root + "/proc";
  write(proc + "/12/comm", "kworker/0:1\n");
  write(proc + "/12/stat", "12 (kworker/0:1) S 1 12 12 0 -1 4194560 0 0\n");
  QDir().mkpath(proc + "/13");  // vanished: no comm, no link
  write(proc + "/self/comm", "x\n");
  options.procRoot = proc;
  const auto processes = LinuxProcessScanner(options).runningProcesses();
  ASSERT_EQ(processes.size(), 1u);
  EXPECT_EQ(processes[0].name, "kworker/0:1");
  EXPECT_EQ(processes[0].processId, 12);
  EXPECT_TRUE(processes[0].executablePath.isEmpty());
}

// Row 44 has an ordinary name and parent 1, yet is skipped: its flags field holds the bit 2097152,
// which rows 2 and 30 also have and the listed rows lack. Without an executable link the name
// comes from comm, which holds 15 characters at most, so "gnome-shell-cal" with exactly 15 is
// marked as cut and "postgres" with 8 is not.
TEST_F(LinuxScannerTest, KernelThreadsAreSkippedAndCutNamesMarked) {
  const QString proc = root + "/proc";
  const struct {
    const char* pid;
    QByteArray stat;  // empty: none (the process ended)
    QByteArray comm;
    const char* name;  // empty: not listed
    bool cut;
  } cases[] = {
      {"2", "2 (kthreadd) S 0 0 0 0 -1 2129984 0 0", "kthreadd\n", "", false},
      {"30", "30 (kworker/u16:3-events_unbound) I 2 0 0 0 -1 69238880 0 0", "kworker/u16:3-e\n", "", false},
      {"41", "41 (postgres) S 1 41 41 0 -1 4194560 0 0", "postgres\n", "postgres", false},
      {"42", "42 (gnome-shell-cal) S 1 42 42 0 -1 4194304 0 0", "gnome-shell-cal\n", "gnome-shell-cal", true},
      // A name with spaces and parentheses: the fields start after the last ")".
      {"43", "43 (a) b (c)) S 1 43 43 0 -1 4194304 0 0", "a) b (c)\n", "a) b (c)", false},
      {"44", "44 (x) S 1 44 44 0 -1 2097152 0 0", "x\n", "", false},
      {"45", "45 (torn", "torn\n", "", false},
      {"46", "", "ended\n", "", false},
  };
  for (const auto& c : cases) {
    // Row 46 gets no stat file although its comm can be read; a name alone does not put a process
    // on the list.
    if (!c.stat.isEmpty()) write(proc + "/" + c.pid + "/stat", c.stat + "\n");
    write(proc + "/" + c.pid + "/comm", c.comm);
  }
  options.procRoot = proc;
  const auto processes = LinuxProcessScanner(options).runningProcesses();
  for (const auto& c : cases) {
    // Looks up by process id, since the rows that must not be listed carry no name to search for.
    const auto found = std::find_if(processes.begin(), processes.end(), [&c](const RunningProcess& p) {
      return p.processId == QByteArray(c.pid).toLongLong();
    });
    if (QByteArray(c.name).isEmpty()) {
      EXPECT_EQ(found, processes.end()) << c.pid;
      continue;
    }
    ASSERT_NE(found, processes.end()) << c.pid;
    EXPECT_EQ(found->name, QString::fromUtf8(c.name)) << c.pid;
    EXPECT_EQ(found->nameCut, c.cut) << c.pid;
  }
  // Rows 41, 42 and 43. The count also catches entries that belong to no row.
  EXPECT_EQ(processes.size(), 3u);
}

// Follows Exec lines through links, env, Flatpak, Snap and launcher scripts to the program that
// ends up running. A case with an empty path cannot be resolved and has to drop out instead of
// being listed under its wrapper.
TEST_F(LinuxScannerTest, AppsAreListedByTheExecutableTheirProcessRuns) {
  const QString apps = root + "/home/applications";
  write(root + "/lib/vim.basic", kProgram, true);
  ASSERT_TRUE(QFile::link(root + "/lib/vim.basic", bin + "/vim"));
  // Two links that point at each other; the first dangles until the second exists. Following them
  // must end and give no program.
  ASSERT_TRUE(QFile::link(bin + "/loop-b", bin + "/loop-a"));
  ASSERT_TRUE(QFile::link(bin + "/loop-a", bin + "/loop-b"));
  // The wrappers exist as runnable programs, so a resolution that stopped at one would list it and
  // fail the checks at the end. python3 is the exception: a Python script runs as its interpreter,
  // which is the expected path there.
  write(bin + "/env", kProgram, true);
  write(bin + "/flatpak", kProgram, true);
  write(bin + "/snap", kProgram, true);
  write(bin + "/sh", kProgram, true);
  write(bin + "/python3", kProgram, true);
  // The command of a snap is a link to the snap program. Following it to the end would lose which
  // application was meant, so the link's own name, editor, has to select the entry in snap.yaml.
  ASSERT_TRUE(QFile::link(bin + "/snap", bin + "/editor"));
  write(root + "/opt/chat/chat-bin", kProgram, true);
  // HERE is the folder of the script with links resolved, and exec replaces the shell, so the
  // running program is chat-bin beside the script. The case starts it through the link
  // bin/chat-launch; using the link's folder would look for bin/chat-bin, which does not exist.
  write(root + "/opt/chat/chat", "#!" + bin.toUtf8() + "/sh\nHERE=\"$(dirname \"$(readlink -f \"$0\")\")\"\n"
        "export X=1\nexec -a \"$0\" \"$HERE/chat-bin\" \"$@\"\n", true);
  write(bin + "/viewer", "#!" + bin.toUtf8() + "/sh\nexec " + root.toUtf8() + "/lib/vim.basic -R \"$@\"\n", true);
  // The interpreter line goes through env, so python3 is a bare name that must be looked up in
  // searchPath.
  write(bin + "/tool", "#!/usr/bin/env python3\nprint('x')\n", true);
  // Without exec the shell stays alive and waits for its child, so the script has no single
  // program to be listed by.
  write(bin + "/waits", "#!" + bin.toUtf8() + "/sh\n" + root.toUtf8() + "/lib/vim.basic \"$@\"\n", true);
  // The script never sets APP_HOME, so the path after exec cannot be worked out.
  write(bin + "/unknown", "#!" + bin.toUtf8() + "/sh\nexec \"$APP_HOME/run\"\n", true);
  // Following exec leads back to the same script, so the resolution needs a way to stop.
  write(bin + "/itself", "#!" + bin.toUtf8() + "/sh\nexec " + bin.toUtf8() + "/itself\n", true);
  options.launchRoots.flatpakInstallations = {root + "/flatpak"};
  options.launchRoots.snapRoot = root + "/snap";
  // The command key supplies the program name when Exec has no --command option; the second
  // Flatpak case passes mailer, which takes precedence.
  write(root + "/flatpak/app/org.example.Mail/current/active/metadata",
        "[Application]\nname=org.example.Mail\ncommand=mail-client\n");
  // helper comes first, so taking the first command in the file would give the wrong program. The
  // argument --x after the path must be cut off.
  write(root + "/snap/editor/current/meta/snap.yaml",
        "name: editor\napps:\n  helper:\n    command: bin/helper\n  editor:\n    command: usr/bin/editor-bin --x\n");
  write(root + "/snap/editor/current/usr/bin/editor-bin", kProgram, true);
  // In "env -u LANG GDK_BACKEND=x11 vim" the option -u takes LANG as its value and the next word
  // is an assignment, which leaves vim. The id ../../../etc would climb out of the Flatpak
  // installation folder, so that case is not listed.
  const struct {
    const char* name;
    QByteArray exec;
    QString path;  // empty: not listed
  } cases[] = {
      {"Symlinked", "vim %F", root + "/lib/vim.basic"},
      {"Env wrapped", "env -u LANG GDK_BACKEND=x11 vim", root + "/lib/vim.basic"},
      {"Flatpak", "flatpak run --branch=stable --arch=x86_64 org.example.Mail %U", "/app/bin/mail-client"},
      {"Flatpak command", "flatpak run --command=mailer org.example.Mail", "/app/bin/mailer"},
      {"Flatpak outside", "flatpak run ../../../etc", {}},
      {"Snap", "env BAMF_DESKTOP_FILE_HINT=/x.desktop " + bin.toUtf8() + "/editor %f",
       root + "/snap/editor/current/usr/bin/editor-bin"},
      {"Launcher script", "chat-launch", root + "/opt/chat/chat-bin"},
      {"Script with exec", "viewer", root + "/lib/vim.basic"},
      {"Python script", "tool", bin + "/python3"},
      {"Script that waits", "waits", {}},
      {"Unknown variable", "unknown", {}},
      {"Script running itself", "itself", {}},
      {"Link loop", "loop-a", {}},
  };
  ASSERT_TRUE(QFile::link(root + "/opt/chat/chat", bin + "/chat-launch"));
  for (const auto& c : cases) {
    // Each case gets a file name of its own, because files with the same id hide one another
    // across folders.
    write(apps + "/case-" + QString::fromUtf8(c.name).replace(QLatin1Char(' '), QLatin1Char('-')) + ".desktop",
          "[Desktop Entry]\nType=Application\nName=" + QByteArray(c.name) + "\nExec=" + c.exec + "\n");
  }
  const auto listed = LinuxProcessScanner(options).installedApps();
  for (const auto& c : cases) {
    const auto found = std::find_if(listed.begin(), listed.end(),
                                    [&c](const InstalledApp& a) { return a.name == QString::fromUtf8(c.name); });
    if (c.path.isEmpty()) {
      EXPECT_EQ(found, listed.end()) << c.name;
      continue;
    }
    // The first entry for an executable wins the merge (Env wrapped and Script with exec: Symlinked).
    if (found == listed.end()) {
      // A merged case has lost its name, so it is enough that some entry carries its executable.
      EXPECT_TRUE(std::any_of(listed.begin(), listed.end(), [&c](const InstalledApp& a) {
        return a.execPath == QFileInfo(c.path).canonicalFilePath();
      })) << c.name;
      continue;
    }
    const QString canonical = QFileInfo(c.path).canonicalFilePath();
    // canonicalFilePath is empty for a file that does not exist. That is expected for the Flatpak
    // paths, which are valid inside the sandbox, so they are compared as written.
    EXPECT_EQ(found->execPath, canonical.isEmpty() ? c.path : canonical) << c.name;
    EXPECT_EQ(found->processName, QFileInfo(c.path).fileName()) << c.name;
  }
  // The wrappers never appear as applications of their own.
  for (const InstalledApp& app : listed) {
    EXPECT_NE(app.processName, "env");
    EXPECT_NE(app.processName, "flatpak");
    EXPECT_NE(app.processName, "snap");
    EXPECT_NE(app.processName, "sh");
  }
}

// With an empty language option the names follow the active language of the interface at each
// listing, so one scanner gives both names without being rebuilt.
TEST_F(LinuxScannerTest, NamesFollowTheUiLanguageAndIconsTheLatestScan) {
  options.language.clear();
  AppI18n::setActiveLanguage(QStringLiteral("zh"));
  LinuxProcessScanner scanner(options);
  auto names = [&scanner] {
    QStringList all;
    for (const InstalledApp& app : scanner.installedApps()) all << app.name;
    return all;
  };
  EXPECT_TRUE(names().contains(QString::fromUtf8("阿尔法")));
  AppI18n::setActiveLanguage(QStringLiteral("en"));
  EXPECT_TRUE(names().contains(QStringLiteral("Alpha")));

  // An application installed after the first icon look-up gets its icon at
  // the next scan of the installed list.
  write(bin + "/gamma", kProgram, true);
  const QString gamma = bin + "/gamma";
  // gamma can be run, but no desktop file gives it an icon yet. Look-ups do not reread the desktop
  // files, so the one after the file is written still finds nothing until scanInstalled has run.
  EXPECT_TRUE(scanner.icons({gamma}).isEmpty());
  write(root + "/home/applications/gamma.desktop", "[Desktop Entry]\nType=Application\nName=Gamma\nExec=gamma\nIcon=" +
                                                       (root + "/icons/alpha.png").toUtf8() + "\n");
  EXPECT_TRUE(scanner.icons({gamma}).isEmpty()) << "no scan yet";
  const auto rescanned = awaitResult(scanner.scanInstalled());
  EXPECT_FALSE(scanner.icons({gamma}).value(gamma.toLower()).isEmpty());
  EXPECT_TRUE(std::any_of(rescanned.begin(), rescanned.end(),
                          [](const InstalledApp& a) { return a.name == "Gamma" && a.iconPath.has_value(); }));
}

TEST_F(LinuxScannerTest, DesktopFilesPassTheFilters) {
  std::vector<QString> names;
  for (const auto& app : LinuxProcessScanner(options).installedApps()) names.push_back(app.name);
  // Upper case sorts before lower case; the odd bytes become replacement characters.
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(names[0], "Alpha");
  EXPECT_EQ(names[1], "beta");
  // A language set in the options selects the name directly, here Name[zh_CN], whatever the
  // interface uses.
  options.language = "zh_CN";
  const auto localized = LinuxProcessScanner(options).installedApps();
  EXPECT_TRUE(std::any_of(localized.begin(), localized.end(),
                          [](const InstalledApp& a) { return a.name == QString::fromUtf8("阿尔法"); }));
  // execProgram returns the first word of the command: quotes hold a path with spaces together,
  // field codes are dropped, and %% stands for one percent sign. A line with nothing but a code
  // gives an empty text.
  EXPECT_EQ(execProgram("\"/opt/my app/run\" %F"), "/opt/my app/run");
  EXPECT_EQ(execProgram("%U"), "");
  EXPECT_EQ(execProgram("/opt/100%%/run %u"), "/opt/100%/run");
}

TEST_F(LinuxScannerTest, NamesReadTheStringEscapesAndKeepUnknownOnesAsWritten) {
  write(bin + "/gamma", kProgram, true);
  write(root + "/home/applications/gamma.desktop",
        "[Desktop Entry]\nType=Application\nName=Gam\\sma\\tC:\\\\x \\q\nExec=gamma\n");
  const auto apps = LinuxProcessScanner(options).installedApps();
  EXPECT_TRUE(std::any_of(apps.begin(), apps.end(), [](const InstalledApp& a) {
    return a.name == QStringLiteral("Gam ma\tC:\\x \\q");
  }));
}

// Checks that a cached icon is reused while the executable is unchanged and gets a new file name
// once its modification time differs.
TEST_F(LinuxScannerTest, IconCacheFollowsTheExecutable) {
  LinuxProcessScanner scanner(options);
  const QString alpha = bin + "/alpha";
  const QString beta = bin + "/beta-tool";
  // Two spellings of alpha, an empty text, a missing file and a program with an undecodable icon:
  // one entry is left.
  const IconMap first = scanner.icons({" " + alpha + " ", alpha.toUpper(), "", root + "/missing", beta});
  // One entry per executable, keyed by the trimmed lower-case path; the bad icon gives none.
  ASSERT_EQ(first.size(), 1);
  const QString png = first.value(alpha.toLower());
  ASSERT_FALSE(png.isEmpty());
  EXPECT_EQ(QImage(png).size(), QSize(64, 64));
  // Neither the group nor other users may read the cache folder.
  EXPECT_EQ(QFileInfo(options.cacheDir).permissions() & (QFileDevice::ReadOther | QFileDevice::ReadGroup), 0);

  // An emptied cache file counts as missing and is written again.
  QFile(png).resize(0);
  // The executable has not changed, so the same path comes back, now with content.
  EXPECT_EQ(scanner.icons({alpha}).value(alpha.toLower()), png);
  EXPECT_GT(QFileInfo(png).size(), 0);

  // Touching the executable gives a new file.
  QFile file(alpha);
  ASSERT_TRUE(file.open(QIODevice::ReadWrite));
  // Sets the time an hour back instead of to now, as the file was written moments ago and a coarse
  // file clock might show no difference.
  file.setFileTime(QDateTime::currentDateTime().addSecs(-3600), QFileDevice::FileModificationTime);
  file.close();
  const QString renewed = scanner.icons({alpha}).value(alpha.toLower());
  EXPECT_NE(renewed, png);
  // Renewing leaves the earlier file in place, so a path handed out before can still be loaded.
  EXPECT_TRUE(QFile::exists(png));

  // A link planted under the cache file's name is replaced, not followed.
  const QString victim = root + "/victim";
  write(victim, "keep");
  // QFile::link does not overwrite, so the icon has to go before a link can take its name.
  QFile::remove(renewed);
  ASSERT_TRUE(QFile::link(victim, renewed));
  EXPECT_EQ(scanner.icons({alpha}).value(alpha.toLower()), renewed);
  EXPECT_FALSE(QFileInfo(renewed).isSymLink());
  QFile v(victim);
  ASSERT_TRUE(v.open(QIODevice::ReadOnly));
  // Had the icon been written through the link, its bytes would have replaced this text.
  EXPECT_EQ(v.readAll(), "keep");
}

// Here the cache folder itself is a link. A direct icon look-up throws, whereas scanInstalled
// still delivers the applications and just leaves out the icon.
TEST_F(LinuxScannerTest, ACacheFolderThatIsALinkIsRefused) {
  QDir().mkpath(root + "/elsewhere");
  QDir().mkpath(root + "/cache/zelk");
  ASSERT_TRUE(QFile::link(root + "/elsewhere", options.cacheDir));
  LinuxProcessScanner scanner(options);
  EXPECT_THROW(scanner.icons({bin + "/alpha"}), std::runtime_error);
  // Entry 0 is Alpha, first in the sort order, which does have an icon when the folder is usable.
  EXPECT_TRUE(awaitResult(scanner.scanInstalled())[0].iconPath == std::nullopt);
}

TEST_F(LinuxScannerTest, RuleIconsComeFromPathsNamesAndStoredIcons) {
  LinuxProcessScanner scanner(options);
  const auto apps = awaitResult(scanner.scanInstalled());
  // The checks below dereference this optional, so the test stops here if it is empty.
  ASSERT_TRUE(apps[0].iconPath.has_value());
  using A = process_rules::RuleAction;
  // The result is keyed by rule id, so each rule gets a fixed one. "ALPHA" matches the process
  // name alpha regardless of case, the second rule matches by path, and the third matches no
  // application and falls back to the icon stored in the rule.
  const std::vector<ProcessRule> rules = {
      ProcessRule("", RuleMatchType::processName, "ALPHA", A::proxy, {}, {}, {}, true, QString("by-name")),
      ProcessRule("", RuleMatchType::processPath, bin + "/alpha", A::proxy, {}, {}, {}, true,
                  QString("by-path")),
      ProcessRule("", RuleMatchType::processName, "nothing.exe", A::proxy, {}, QString("/stored.png"), {},
                  true, QString("stored")),
      ProcessRule("", RuleMatchType::processName, "none.exe", A::proxy, {}, {}, {}, true, QString("none")),
  };
  const auto icons = awaitResult(resolveProcessRuleIcons(apps, rules, scanner));
  EXPECT_EQ(icons.value("by-name"), *apps[0].iconPath);
  EXPECT_EQ(icons.value("by-path"), *apps[0].iconPath);
  EXPECT_EQ(icons.value("stored"), "/stored.png");
  // A rule without an icon has no key at all, rather than an empty path.
  EXPECT_FALSE(icons.contains("none"));
}

// The stored list is used when it has the current version, a readable and recent time and at least
// one entry; otherwise the scanner runs. The number of entries tells the sources apart: a scan of
// this tree gives two, the stored list has one.
TEST_F(LinuxScannerTest, InstalledListComesFromAFreshCacheOrAScan) {
  BoxStore store;
  test::useBoxFolder(store);
  auto box = test::openBox(store, "process_rules");
  ProcessRulesCache cache(box);
  LinuxProcessScanner scanner(options);
  // No cache: a scan, written with version 3.
  EXPECT_EQ(awaitResult(loadInstalledApps(scanner, cache)).size(), 2u);
  EXPECT_TRUE(cache.isAppsCacheFresh());
  // A fresh cache is read as stored (plus icons).
  awaitResult(cache.writeInstalledApps(
      {BoxValue::fromJson(InstalledApp{"Cached", bin + "/alpha", "alpha", {}, "M"}.toJson())}));
  const auto cached = awaitResult(loadInstalledApps(scanner, cache));
  ASSERT_EQ(cached.size(), 1u);
  EXPECT_EQ(cached[0].name, "Cached");
  // The entry was stored without an icon, so this one was looked up while loading.
  EXPECT_TRUE(cached[0].iconPath.has_value());
  // Version 2, a broken time or a fresh empty cache all scan again.
  for (const auto& [key, value] :
       std::vector<std::pair<const char*, BoxValue>>{{"installed_apps_cache_version", BoxValue(2)},
                                                     {"installed_apps_scanned_at", BoxValue("yesterday")}}) {
    awaitResult(
        cache.writeInstalledApps({BoxValue::fromJson(InstalledApp{"Cached", "", "", {}, ""}.toJson())}));
    // Spoils one value after a valid list has been written. In the other order the write would put
    // the version or time right again.
    awaitResult(box->put(key, value));
    EXPECT_EQ(awaitResult(loadInstalledApps(scanner, cache)).size(), 2u);
  }
  // An empty list is not trusted even when just written, so a scan that found nothing is repeated
  // on the next load.
  awaitResult(cache.writeInstalledApps({}));
  EXPECT_EQ(awaitResult(loadInstalledApps(scanner, cache)).size(), 2u);
}

TEST_F(LinuxScannerTest, ExecutableIconShowsTheImageOrTheFallback) {
  LinuxProcessScanner scanner(options);
  const QString icon = scanner.icons({bin + "/alpha"}).value((bin + "/alpha").toLower());
  QWidget row;
  row.setStyleSheet("background: white");
  // The icons are children of row but live on the stack. Declared after it, they are destroyed
  // first and detach themselves, so row does not try to delete them.
  ExecutableIcon withIcon(icon, 48, &row);
  ExecutableIcon blank("   ", 48, &row);
  ExecutableIcon broken(root + "/icons/broken.png", 48, &row);
  // Icons 48 wide at 8, 64 and 120 leave gaps of 8, and 120 + 48 + 8 gives the row's width of 176.
  withIcon.move(8, 8);
  blank.move(64, 8);
  broken.move(120, 8);
  row.resize(176, 64);
  EXPECT_FALSE(withIcon.showsFallback());
  // A path of nothing but spaces counts as no path; the broken one exists but cannot be decoded.
  // Both end in the fallback.
  EXPECT_TRUE(blank.showsFallback());
  EXPECT_TRUE(broken.showsFallback());
  // The picture is there to be looked at; the test checks only that it can be saved. The
  // environment variable selects the folder, otherwise the temporary folder is used.
  const QString shots = qEnvironmentVariable("ZELK_SCREENSHOT_DIR", QDir::tempPath());
  QDir().mkpath(shots);
  EXPECT_TRUE(row.grab().save(shots + "/executable_icon.png"));
}

}  // namespace
