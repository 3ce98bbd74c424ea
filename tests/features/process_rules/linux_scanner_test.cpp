#include <gtest/gtest.h>

#include <unistd.h>

#include <QBuffer>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QTemporaryDir>

#include "core/storage/process_rules_cache.h"
#include "features/process_rules/scanner/posix/linux_process_scanner.h"
#include "features/process_rules/scanner/scan_state.h"
#include "ui/widgets/executable_icon.h"
#include "tests/core/storage/box_fs_helper.h"

using namespace zelk;
using namespace zelk::posix;
using test::awaitResult;

namespace {

void write(const QString& path, const QByteArray& bytes, bool executable = false) {
  QDir().mkpath(QFileInfo(path).absolutePath());
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
  file.write(bytes);
  file.close();
  if (executable) file.setPermissions(file.permissions() | QFileDevice::ExeOwner);
}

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
  void SetUp() override {
    root = dir.path();
    bin = root + "/bin";
    write(bin + "/alpha", "#!/bin/sh\n", true);
    write(bin + "/beta-tool", "#!/bin/sh\n", true);
    write(bin + "/plain", "not executable");
    write(bin + "/uninstall", "#!/bin/sh\n", true);
    write(root + "/icons/alpha.png", png(Qt::red));
    write(root + "/icons/broken.png", "this is no image");
    const QString apps = root + "/home/applications";
    write(apps + "/alpha.desktop",
          "[Desktop Entry]\nType=Application\nName=Alpha\nName[zh_CN]=阿尔法\nExec=alpha %U\nIcon=" +
              (root + "/icons/alpha.png").toUtf8() + "\n");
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
    options.cacheDir = root + "/cache/zelk/process_icons_v2";
  }

  QTemporaryDir dir;
  QString root, bin;
  LinuxProcessScanner::Options options;
};

TEST_F(LinuxScannerTest, FindsItsOwnProcessWithItsPath) {
  LinuxProcessScanner scanner(options);
  const auto processes = scanner.runningProcesses();
  const auto self = std::find_if(processes.begin(), processes.end(),
                                 [](const RunningProcess& p) { return p.processId == ::getpid(); });
  ASSERT_NE(self, processes.end());
  EXPECT_EQ(self->executablePath, QFileInfo(QCoreApplication::applicationFilePath()).canonicalFilePath());
  // The whole base name, longer than comm's 15 characters.
  EXPECT_EQ(self->name, QFileInfo(QCoreApplication::applicationFilePath()).fileName());
}

TEST_F(LinuxScannerTest, AProcEntryWithoutLinkKeepsAnEmptyPathAndVanishedOnesAreSkipped) {
  const QString proc = root + "/proc";
  write(proc + "/12/comm", "kworker/0:1\n");
  QDir().mkpath(proc + "/13");  // vanished: no comm, no link
  write(proc + "/self/comm", "x\n");
  options.procRoot = proc;
  const auto processes = LinuxProcessScanner(options).runningProcesses();
  ASSERT_EQ(processes.size(), 1u);
  EXPECT_EQ(processes[0].name, "kworker/0:1");
  EXPECT_EQ(processes[0].processId, 12);
  EXPECT_TRUE(processes[0].executablePath.isEmpty());
}

TEST_F(LinuxScannerTest, DesktopFilesPassTheFilters) {
  std::vector<QString> names;
  for (const auto& app : LinuxProcessScanner(options).installedApps()) names.push_back(app.name);
  // Upper case sorts before lower case; the odd bytes become replacement characters.
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(names[0], "Alpha");
  EXPECT_EQ(names[1], "beta");
  options.language = "zh_CN";
  const auto localized = LinuxProcessScanner(options).installedApps();
  EXPECT_TRUE(std::any_of(localized.begin(), localized.end(),
                          [](const InstalledApp& a) { return a.name == QString::fromUtf8("阿尔法"); }));
  EXPECT_EQ(execProgram("\"/opt/my app/run\" %F"), "/opt/my app/run");
  EXPECT_EQ(execProgram("%U"), "");
  EXPECT_EQ(execProgram("/opt/100%%/run %u"), "/opt/100%/run");
}

TEST_F(LinuxScannerTest, NamesReadTheStringEscapesAndKeepUnknownOnesAsWritten) {
  write(bin + "/gamma", "#!/bin/sh\n", true);
  write(root + "/home/applications/gamma.desktop",
        "[Desktop Entry]\nType=Application\nName=Gam\\sma\\tC:\\\\x \\q\nExec=gamma\n");
  const auto apps = LinuxProcessScanner(options).installedApps();
  EXPECT_TRUE(std::any_of(apps.begin(), apps.end(), [](const InstalledApp& a) {
    return a.name == QStringLiteral("Gam ma\tC:\\x \\q");
  }));
}

TEST_F(LinuxScannerTest, IconCacheFollowsTheExecutable) {
  LinuxProcessScanner scanner(options);
  const QString alpha = bin + "/alpha";
  const QString beta = bin + "/beta-tool";
  const IconMap first = scanner.icons({" " + alpha + " ", alpha.toUpper(), "", root + "/missing", beta});
  // One entry per executable, keyed by the trimmed lower-case path; the bad icon gives none.
  ASSERT_EQ(first.size(), 1);
  const QString png = first.value(alpha.toLower());
  ASSERT_FALSE(png.isEmpty());
  EXPECT_EQ(QImage(png).size(), QSize(64, 64));
  EXPECT_EQ(QFileInfo(options.cacheDir).permissions() & (QFileDevice::ReadOther | QFileDevice::ReadGroup), 0);

  // An emptied cache file counts as missing and is written again.
  QFile(png).resize(0);
  EXPECT_EQ(scanner.icons({alpha}).value(alpha.toLower()), png);
  EXPECT_GT(QFileInfo(png).size(), 0);

  // Touching the executable gives a new file.
  QFile file(alpha);
  ASSERT_TRUE(file.open(QIODevice::ReadWrite));
  file.setFileTime(QDateTime::currentDateTime().addSecs(-3600), QFileDevice::FileModificationTime);
  file.close();
  const QString renewed = scanner.icons({alpha}).value(alpha.toLower());
  EXPECT_NE(renewed, png);
  EXPECT_TRUE(QFile::exists(png));

  // A link planted under the cache file's name is replaced, not followed.
  const QString victim = root + "/victim";
  write(victim, "keep");
  QFile::remove(renewed);
  ASSERT_TRUE(QFile::link(victim, renewed));
  EXPECT_EQ(scanner.icons({alpha}).value(alpha.toLower()), renewed);
  EXPECT_FALSE(QFileInfo(renewed).isSymLink());
  QFile v(victim);
  ASSERT_TRUE(v.open(QIODevice::ReadOnly));
  EXPECT_EQ(v.readAll(), "keep");
}

TEST_F(LinuxScannerTest, ACacheFolderThatIsALinkIsRefused) {
  QDir().mkpath(root + "/elsewhere");
  QDir().mkpath(root + "/cache/zelk");
  ASSERT_TRUE(QFile::link(root + "/elsewhere", options.cacheDir));
  LinuxProcessScanner scanner(options);
  EXPECT_THROW(scanner.icons({bin + "/alpha"}), std::runtime_error);
  EXPECT_TRUE(awaitResult(scanner.scanInstalled())[0].iconPath == std::nullopt);
}

TEST_F(LinuxScannerTest, RuleIconsComeFromPathsNamesAndStoredIcons) {
  LinuxProcessScanner scanner(options);
  const auto apps = awaitResult(scanner.scanInstalled());
  ASSERT_TRUE(apps[0].iconPath.has_value());
  using A = process_rules::RuleAction;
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
  EXPECT_FALSE(icons.contains("none"));
}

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
  EXPECT_TRUE(cached[0].iconPath.has_value());
  // Version 2, a broken time or a fresh empty cache all scan again.
  for (const auto& [key, value] :
       std::vector<std::pair<const char*, BoxValue>>{{"installed_apps_cache_version", BoxValue(2)},
                                                     {"installed_apps_scanned_at", BoxValue("yesterday")}}) {
    awaitResult(
        cache.writeInstalledApps({BoxValue::fromJson(InstalledApp{"Cached", "", "", {}, ""}.toJson())}));
    awaitResult(box->put(key, value));
    EXPECT_EQ(awaitResult(loadInstalledApps(scanner, cache)).size(), 2u);
  }
  awaitResult(cache.writeInstalledApps({}));
  EXPECT_EQ(awaitResult(loadInstalledApps(scanner, cache)).size(), 2u);
}

TEST_F(LinuxScannerTest, ExecutableIconShowsTheImageOrTheFallback) {
  LinuxProcessScanner scanner(options);
  const QString icon = scanner.icons({bin + "/alpha"}).value((bin + "/alpha").toLower());
  QWidget row;
  row.setStyleSheet("background: white");
  ExecutableIcon withIcon(icon, 48, &row);
  ExecutableIcon blank("   ", 48, &row);
  ExecutableIcon broken(root + "/icons/broken.png", 48, &row);
  withIcon.move(8, 8);
  blank.move(64, 8);
  broken.move(120, 8);
  row.resize(176, 64);
  EXPECT_FALSE(withIcon.showsFallback());
  EXPECT_TRUE(blank.showsFallback());
  EXPECT_TRUE(broken.showsFallback());
  const QString shots = qEnvironmentVariable("ZELK_SCREENSHOT_DIR", QDir::tempPath());
  QDir().mkpath(shots);
  EXPECT_TRUE(row.grab().save(shots + "/executable_icon.png"));
}

}  // namespace
