#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>

#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/launch/launch_at_startup.h"
#include "platform/launch/posix/desktop_entry_text.h"
#include "platform/launch/posix/xdg_autostart.h"
#include "platform/launch/startup_entry_repair.h"
#include "tests/platform/launch/autostart_files.h"
#include "tests/support/qt_printers.h"
#include "tests/support/root_file_checks.h"

namespace zelk {
namespace {

QString configHome() { return test::autostartConfigHome(); }
QString entryFile() { return test::autostartEntryFile(); }
void writeEntry(const QByteArray& content) { test::writeAutostartEntry(content); }
QByteArray readEntryFile() { return test::readAutostartEntry(); }

// desktop-file-validate's verdict on the entry: empty when it accepts it.
QString validatorComplaint() {
  const QString tool = QStandardPaths::findExecutable(QStringLiteral("desktop-file-validate"));
  if (tool.isEmpty()) return QStringLiteral("desktop-file-validate is not installed (desktop-file-utils)");
  QProcess process;
  process.start(tool, {entryFile()});
  process.waitForFinished(20000);
  const QString output = QString::fromUtf8(process.readAllStandardOutput() + process.readAllStandardError());
  if (process.exitCode() != 0 || output.contains(QLatin1String("error"))) return output;
  return {};
}

struct PathCase {
  const char* name;
  const char* path;
};

class AwkwardPaths : public testing::TestWithParam<PathCase> {};

TEST_P(AwkwardPaths, RoundTripThroughTheEntryAndPassTheValidator) {
  const QString path = QString::fromUtf8(GetParam().path);
  posix::XdgLaunchAtStartup facility;
  facility.setup(QStringLiteral("Zelk"), startupExecutablePath(path));
  ASSERT_TRUE(facility.enable());
  EXPECT_TRUE(facility.query());
  const app::LaunchAtStartupEntry entry = facility.readEntry();
  ASSERT_TRUE(entry.run.has_value());
  EXPECT_EQ(*entry.run, startupExecutablePath(path));
  EXPECT_EQ(posix::desktopExecProgram(*entry.run), std::optional<QString>(path));
  EXPECT_FALSE(entry.approved.has_value());
  EXPECT_EQ(validatorComplaint(), QString()) << readEntryFile().toStdString();
  // The file holds one Exec line whatever the path holds.
  EXPECT_EQ(readEntryFile().count("\nExec="), 1);
  EXPECT_TRUE(facility.disable());
  EXPECT_FALSE(QFileInfo::exists(entryFile()));
  EXPECT_FALSE(facility.query());
}

INSTANTIATE_TEST_SUITE_P(
    Paths, AwkwardPaths,
    testing::Values(PathCase{"Plain", "/opt/zelk/Zelk"}, PathCase{"Spaces", "/home/a b/My Apps/Zelk"},
                    PathCase{"DoubleQuote", "/tmp/say \"hi\"/Zelk"}, PathCase{"Backtick", "/tmp/`id`/Zelk"},
                    PathCase{"Dollar", "/tmp/$HOME/${x}/Zelk"}, PathCase{"Percent", "/tmp/100%/%f %U/Zelk"},
                    PathCase{"Backslash", "/tmp/back\\slash\\\\/Zelk"},
                    PathCase{"SingleQuote", "/tmp/it's/Zelk"},
                    PathCase{"NonAscii", "/home/用户/Программы/Zelk"},
                    PathCase{"ShellSyntax", "/tmp/a;b|c&d>e<f(g)*?#~/Zelk"}),
    [](const testing::TestParamInfo<PathCase>& info) { return std::string(info.param.name); });

TEST(XdgLaunchAtStartup, EnableWritesTheEntryTheSessionReads) {
  posix::XdgLaunchAtStartup facility;
  facility.setup(QStringLiteral("Zelk"), startupExecutablePath(QStringLiteral("/opt/zelk/Zelk")));
  EXPECT_FALSE(facility.query());
  EXPECT_FALSE(facility.readEntry().run.has_value());
  ASSERT_TRUE(facility.enable());
  const QByteArray content = readEntryFile();
  EXPECT_TRUE(content.startsWith("[Desktop Entry]\n"));
  for (const char* line : {"\nType=Application\n", "\nName=Zelk\n", "\nExec=\"/opt/zelk/Zelk\"\n",
                           "\nX-GNOME-Autostart-enabled=true\n"})
    EXPECT_TRUE(content.contains(line)) << line;
  // Enabling again replaces the entry; nothing is left beside it.
  ASSERT_TRUE(facility.enable());
  EXPECT_EQ(QDir(configHome() + QStringLiteral("/autostart")).entryList(QDir::Files | QDir::Hidden),
            QStringList{QStringLiteral("Zelk.desktop")});
  // Disabling twice is fine.
  EXPECT_TRUE(facility.disable());
  EXPECT_TRUE(facility.disable());
}

TEST(XdgLaunchAtStartup, DefaultsToDotConfigWithoutAnAbsoluteXdgConfigHome) {
  const QByteArray saved = qgetenv("XDG_CONFIG_HOME");
  qputenv("XDG_CONFIG_HOME", "relative/config");
  posix::XdgLaunchAtStartup facility;
  facility.setup(QStringLiteral("Zelk"), QStringLiteral("\"/opt/zelk/Zelk\""));
  EXPECT_EQ(facility.entryPath(), QDir::homePath() + QStringLiteral("/.config/autostart/Zelk.desktop"));
  qputenv("XDG_CONFIG_HOME", saved);
  EXPECT_EQ(facility.entryPath(), entryFile());
}

struct EntryCase {
  const char* name;
  QByteArray content;
  bool query;
  bool readFails;
  std::optional<QString> run;
  bool switchedOff;
};

void PrintTo(const EntryCase& c, std::ostream* out) { *out << c.name; }

class ExistingEntries : public testing::TestWithParam<EntryCase> {};

TEST_P(ExistingEntries, ReadAsThePlatformsEntry) {
  const EntryCase& c = GetParam();
  writeEntry(c.content);
  posix::XdgLaunchAtStartup facility;
  facility.setup(QStringLiteral("Zelk"), QStringLiteral("\"/opt/zelk/Zelk\""));
  EXPECT_EQ(facility.query(), c.query);
  if (c.readFails) {
    EXPECT_THROW(facility.readEntry(), std::runtime_error);
    return;
  }
  const app::LaunchAtStartupEntry entry = facility.readEntry();
  EXPECT_EQ(entry.run, c.run);
  EXPECT_EQ(entry.approved.has_value(), c.switchedOff);
  if (c.switchedOff) {
    EXPECT_EQ(int(entry.approved->at(0)) & 1, 1);
  }
}

const QByteArray kHeader = "[Desktop Entry]\nType=Application\nName=Zelk\n";

INSTANTIATE_TEST_SUITE_P(
    Entries, ExistingEntries,
    testing::Values(
        EntryCase{"Current", kHeader + "Exec=\"/opt/zelk/Zelk\"\n", true, false,
                  QStringLiteral("\"/opt/zelk/Zelk\""), false},
        EntryCase{"Legacy", kHeader + "Exec=/opt/zelk/Zelk\n", false, false, QStringLiteral("/opt/zelk/Zelk"),
                  false},
        EntryCase{"Hidden", kHeader + "Exec=\"/opt/zelk/Zelk\"\nHidden=true\n", false, false,
                  QStringLiteral("\"/opt/zelk/Zelk\""), true},
        EntryCase{"GnomeDisabled", kHeader + "Exec=/opt/zelk/Zelk\nX-GNOME-Autostart-enabled=false\n", false,
                  false, QStringLiteral("/opt/zelk/Zelk"), true},
        EntryCase{"CrLfLines", "[Desktop Entry]\r\nExec=\"/opt/zelk/Zelk\"\r\n", true, false,
                  QStringLiteral("\"/opt/zelk/Zelk\""), false},
        EntryCase{"ExecOnlyInAnAction", kHeader + "[Desktop Action x]\nExec=\"/opt/zelk/Zelk\"\n", false,
                  false, std::nullopt, false},
        EntryCase{"ActionAfterTheEntry",
                  kHeader + "Exec=\"/opt/zelk/Zelk\"\n[Desktop Action x]\nExec=/bin/other\nHidden=true\n",
                  true, false, QStringLiteral("\"/opt/zelk/Zelk\""), false},
        EntryCase{"TwoExecLines", kHeader + "Exec=\"/opt/zelk/Zelk\"\nExec=/bin/evil\n", false, true,
                  std::nullopt, false},
        EntryCase{"LocalizedExecIsNotExec", kHeader + "Exec[de]=\"/opt/zelk/Zelk\"\n", false, false,
                  std::nullopt, false},
        EntryCase{"Binary",
                  QByteArray("\x7f"
                             "ELF\x00\x01\xff\xfe",
                             8),
                  false, true, std::nullopt, false},
        EntryCase{"Huge", kHeader + "Exec=\"/opt/zelk/Zelk\"\n" + QByteArray(200 * 1024, '#'), false, true,
                  std::nullopt, false},
        EntryCase{"NoGroup", "Exec=\"/opt/zelk/Zelk\"\n", false, true, std::nullopt, false}),
    [](const testing::TestParamInfo<EntryCase>& info) { return std::string(info.param.name); });

TEST(XdgLaunchAtStartup, AFolderInPlaceOfTheEntryReadsOffAndCannotBeWritten) {
  QDir().mkpath(entryFile());
  posix::XdgLaunchAtStartup facility;
  facility.setup(QStringLiteral("Zelk"), QStringLiteral("\"/opt/zelk/Zelk\""));
  EXPECT_FALSE(facility.query());
  EXPECT_THROW(facility.readEntry(), std::runtime_error);
  EXPECT_THROW(facility.enable(), std::runtime_error);
  EXPECT_THROW(facility.disable(), std::runtime_error);
  EXPECT_TRUE(QFileInfo(entryFile()).isDir());
}

TEST(XdgLaunchAtStartup, AnUnreadableEntryFailsTheQuery) {
  const test::FileModesHoldForRoot modes;
  if (!modes.held()) ZELK_SKIP_OR_FAIL_IN_CI("root's file override capabilities cannot be lowered here");
  writeEntry(kHeader + "Exec=\"/opt/zelk/Zelk\"\n");
  QFile::setPermissions(entryFile(), QFileDevice::WriteOwner);
  posix::XdgLaunchAtStartup facility;
  facility.setup(QStringLiteral("Zelk"), QStringLiteral("\"/opt/zelk/Zelk\""));
  EXPECT_THROW(facility.query(), std::runtime_error);
  EXPECT_THROW(facility.readEntry(), std::runtime_error);
}

TEST(XdgLaunchAtStartup, AReadOnlyAutostartFolderFailsWithTheFacilitysText) {
  const test::FileModesHoldForRoot modes;
  if (!modes.held()) ZELK_SKIP_OR_FAIL_IN_CI("root's file override capabilities cannot be lowered here");
  const QString folder = configHome() + QStringLiteral("/autostart");
  QDir().mkpath(folder);
  QFile::setPermissions(folder, QFileDevice::ReadOwner | QFileDevice::ExeOwner);
  posix::XdgLaunchAtStartup facility;
  facility.setup(QStringLiteral("Zelk"), QStringLiteral("\"/opt/zelk/Zelk\""));
  try {
    facility.enable();
    ADD_FAILURE() << "enable succeeded";
  } catch (const std::runtime_error& e) {
    EXPECT_TRUE(QString::fromUtf8(e.what()).startsWith(QLatin1String("Unable to write the startup entry")))
        << e.what();
  }
  QFile::setPermissions(folder, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
}

TEST(XdgLaunchAtStartup, AnAutostartPathThatIsAFileFailsWithTheFacilitysText) {
  QDir().mkpath(configHome());
  QFile blocker(configHome() + QStringLiteral("/autostart"));
  ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
  blocker.close();
  posix::XdgLaunchAtStartup facility;
  facility.setup(QStringLiteral("Zelk"), QStringLiteral("\"/opt/zelk/Zelk\""));
  EXPECT_FALSE(facility.query());
  try {
    facility.enable();
    ADD_FAILURE() << "enable succeeded";
  } catch (const std::runtime_error& e) {
    EXPECT_TRUE(QString::fromUtf8(e.what()).startsWith(QLatin1String("Unable to create the folder")))
        << e.what();
  }
}

TEST(XdgLaunchAtStartup, CreatesTheAutostartFolderForTheUserAlone) {
  posix::XdgLaunchAtStartup facility;
  facility.setup(QStringLiteral("Zelk"), QStringLiteral("\"/opt/zelk/Zelk\""));
  ASSERT_TRUE(facility.enable());
  EXPECT_EQ(QFileInfo(configHome() + QStringLiteral("/autostart")).permissions() & 0x0077, 0);
}

struct ExecCase {
  const char* name;
  const char* exec;
  std::optional<QString> program;
};

TEST(DesktopExecProgram, ReadsOneArgumentAndNothingElse) {
  const ExecCase cases[] = {
      {"Quoted", "\"/a b/Zelk\"", QStringLiteral("/a b/Zelk")},
      {"Unquoted", "/opt/Zelk", QStringLiteral("/opt/Zelk")},
      {"EscapedInQuotes", "\"/a\\\"b\\$c\\`d\\\\e/Zelk\"", QStringLiteral("/a\"b$c`d\\e/Zelk")},
      {"DoubledPercent", "\"/100%%/Zelk\"", QStringLiteral("/100%/Zelk")},
      {"FieldCode", "\"/opt/Zelk\" %U", std::nullopt},
      {"LonePercent", "\"/opt/%f\"", std::nullopt},
      {"TwoWords", "/opt/Zelk --hidden", std::nullopt},
      {"Unterminated", "\"/opt/Zelk", std::nullopt},
      {"UnquotedDollar", "/opt/$x/Zelk", std::nullopt},
      {"Empty", "", std::nullopt},
  };
  for (const ExecCase& c : cases)
    EXPECT_EQ(posix::desktopExecProgram(QString::fromUtf8(c.exec)), c.program) << c.name;
}

TEST(StartupProgramPath, NamesCurrentWhenRunFromTheInstallLayoutsRelease) {
  const QString root = QDir::tempPath() + QStringLiteral("/install root");
  QDir().mkpath(root + QStringLiteral("/releases/1.0.454"));
  QDir().mkpath(root + QStringLiteral("/releases/1.0.300"));
  QDir().mkpath(root + QStringLiteral("/elsewhere"));
  ASSERT_TRUE(QFile::link(root + QStringLiteral("/releases/1.0.454"), root + QStringLiteral("/current")));
  const QString running = root + QStringLiteral("/releases/1.0.454/Zelk");
  EXPECT_EQ(startupProgramPath(running), root + QStringLiteral("/current/Zelk"));
  // Another release than the one current names, or no install layout: the path itself.
  EXPECT_EQ(startupProgramPath(root + QStringLiteral("/releases/1.0.300/Zelk")),
            root + QStringLiteral("/releases/1.0.300/Zelk"));
  EXPECT_EQ(startupProgramPath(root + QStringLiteral("/elsewhere/Zelk")),
            root + QStringLiteral("/elsewhere/Zelk"));
  EXPECT_EQ(startupProgramPath(QStringLiteral("/opt/zelk/Zelk")), QStringLiteral("/opt/zelk/Zelk"));
}

struct RepairCase {
  const char* name;
  std::optional<std::u16string> run;
  std::optional<std::vector<std::uint8_t>> approved;
  bool repair;
};

TEST(CanRepairLegacyStartupEntry, OnlyTheUnquotedPathNotSwitchedOff) {
  const std::u16string path = u"C:\\Program Files\\Zelk\\Zelk.exe";
  const std::vector<std::uint8_t> on = {2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  const std::vector<std::uint8_t> off = {3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  const RepairCase cases[] = {
      {"UnquotedNoApproval", path, std::nullopt, true},
      {"UnquotedEmptyApproval", path, std::vector<std::uint8_t>{}, true},
      {"UnquotedApprovedOn", path, on, true},
      {"UnquotedSwitchedOff", path, off, false},
      {"Quoted", u"\"" + path + u"\"", std::nullopt, false},
      {"OtherCase", u"c:\\program files\\zelk\\zelk.exe", std::nullopt, false},
      {"Absent", std::nullopt, std::nullopt, false},
  };
  for (const RepairCase& c : cases)
    EXPECT_EQ(canRepairLegacyStartupEntry(c.run, path, c.approved), c.repair) << c.name;
}

}  // namespace
}  // namespace zelk
