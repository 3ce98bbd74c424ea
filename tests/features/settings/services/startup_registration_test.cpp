/*
 * Runs the startup registration service over an autostart entry on disk and checks both its
 * answers and what is left in the file. The parameterized cases seed an entry, ask whether startup
 * is enabled, then read the entry back, since an unquoted one is expected to be rewritten by then.
 * The other tests take a full enable, query and disable round, and a write that cannot succeed.
 */
#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

#include "features/settings/services/startup_registration_service.h"
#include "platform/launch/launch_at_startup.h"
#include "platform/launch/posix/xdg_autostart.h"
#include "tests/platform/launch/autostart_files.h"
#include "tests/support/qt_printers.h"
#include "tests/support/task_runner.h"

namespace zelk {
namespace {

// The space matters: it is what makes the quoted and unquoted Exec forms differ in meaning.
const QString kPath = QStringLiteral("/opt/zelk apps/Zelk");

QString entryFile() { return test::autostartEntryFile(); }
void writeEntry(const QByteArray& content) { test::writeAutostartEntry(content); }
QByteArray readEntryFile() { return test::readAutostartEntry(); }

// Uses EXPECT because ASSERT needs a void function. A failed result makes get() throw, so tests
// that expect failure must not go through here.
bool answer(const SharedResult<bool>& result) {
  EXPECT_TRUE(test::settle(result));
  return result.get();
}

struct RepairCase {
  const char* name;
  QByteArray entry;
  bool enabled;
  // When false, the file must stay byte for byte as seeded.
  bool rewritten;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// RepairCase.
void PrintTo(const RepairCase& c, std::ostream* out) { *out << c.name; }

class LegacyEntries : public testing::TestWithParam<RepairCase> {};

TEST_P(LegacyEntries, AreRepairedOnlyWhenUnquotedAndNotSwitchedOff) {
  const RepairCase& c = GetParam();
  writeEntry(c.entry);
  posix::XdgLaunchAtStartup facility;
  facility.setup(QStringLiteral("Zelk"), startupExecutablePath(kPath));
  PluginStartupRegistrationService service(facility, kPath);
  EXPECT_EQ(answer(service.isEnabled()), c.enabled);
  if (c.rewritten) {
    // The newlines on both sides pin the whole line, so an added argument or a leftover unquoted
    // path would fail.
    EXPECT_TRUE(readEntryFile().contains("\nExec=\"/opt/zelk apps/Zelk\"\n"))
        << readEntryFile().toStdString();
    EXPECT_TRUE(readEntryFile().contains("\nX-GNOME-Autostart-enabled=true\n"));
  } else {
    EXPECT_EQ(readEntryFile(), c.entry);
  }
}

// Ends in a newline so that each case's Exec starts a line of its own.
const QByteArray kHeader = "[Desktop Entry]\nType=Application\nName=Zelk\n";

// In the first case the file holds a literal \s, the desktop entry escape for a space; it counts
// as unquoted just like a raw space. The case names become test names, so they must be unique and
// free of spaces.
INSTANTIATE_TEST_SUITE_P(
    Entries, LegacyEntries,
    testing::Values(
        RepairCase{"UnquotedIsRewritten", kHeader + "Exec=/opt/zelk\\sapps/Zelk\n", true, true},
        RepairCase{"UnquotedEnabledIsRewritten",
                   kHeader + "Exec=/opt/zelk apps/Zelk\nX-GNOME-Autostart-enabled=true\n", true, true},
        RepairCase{"SwitchedOffIsLeftAlone", kHeader + "Exec=/opt/zelk apps/Zelk\nHidden=true\n", false,
                   false},
        RepairCase{"GnomeDisabledIsLeftAlone",
                   kHeader + "Exec=/opt/zelk apps/Zelk\nX-GNOME-Autostart-enabled=false\n", false, false},
        RepairCase{"OtherLetterCaseIsNotRepaired", kHeader + "Exec=/opt/Zelk apps/zelk\n", false, false},
        RepairCase{"CurrentFormNeedsNoRepair", kHeader + "Exec=\"/opt/zelk apps/Zelk\"\n", true, false},
        RepairCase{"TwoExecLinesReadOff", kHeader + "Exec=/opt/zelk apps/Zelk\nExec=/bin/sh\n", false,
                   false}),
    [](const testing::TestParamInfo<RepairCase>& info) { return std::string(info.param.name); });

TEST(PluginStartupRegistrationService, EnableQueryDisableOverRealFiles) {
  posix::XdgLaunchAtStartup facility;
  facility.setup(QStringLiteral("Zelk"), startupExecutablePath(kPath));
  PluginStartupRegistrationService service(facility, kPath);
  // Relies on no entry being present when the test starts.
  EXPECT_FALSE(answer(service.isEnabled()));
  EXPECT_TRUE(answer(service.enable()));
  EXPECT_TRUE(answer(service.isEnabled()));
  EXPECT_TRUE(answer(service.disable()));
  EXPECT_FALSE(QFile::exists(entryFile()));
  // No entry left: nothing to repair.
  EXPECT_FALSE(answer(service.isEnabled()));
  // Asking must not create an entry.
  EXPECT_FALSE(QFile::exists(entryFile()));
}

TEST(PluginStartupRegistrationService, AFailingWriteFailsTheChangeWithTheFacilitysText) {
  // A directory at that path blocks the write even for root, which file permissions would not.
  QDir().mkpath(entryFile());  // a folder where the entry belongs
  posix::XdgLaunchAtStartup facility;
  facility.setup(QStringLiteral("Zelk"), startupExecutablePath(kPath));
  PluginStartupRegistrationService service(facility, kPath);
  const SharedResult<bool> enabling = service.enable();
  ASSERT_TRUE(test::settle(enabling));
  ASSERT_TRUE(enabling.isFailed());
  EXPECT_THROW(enabling.get(), std::runtime_error);
  EXPECT_FALSE(answer(service.isEnabled()));
}

}  // namespace
}  // namespace zelk
