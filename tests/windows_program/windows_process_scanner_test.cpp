// The scanner's Qt adapter over its Windows layer, against the PowerShell
// and tasklist stand-in (tests/support/win32/powershell_stand_in.h).
#include "features/process_rules/scanner/windows_process_scanner.h"

#include <algorithm>

#include <QFileInfo>

#include "core/base/error_text.h"
#include "tests/support/task_runner.h"
#include "tests/support/win32/powershell_stand_in.h"
#include "tests/support/win32/powershell_stand_in_session.h"
#include "tests/windows_program/adapter_case.h"

namespace zelk {
namespace {

using namespace std::chrono_literals;
using test::win32::PowerShellStandIn;

class WindowsScannerAdapter : public test::QtCase {
 protected:
  PowerShellStandIn standIn;
};

template <typename T>
T settled(const SharedResult<T>& result) {
  EXPECT_TRUE(test::settle(result));
  return result.get();
}

TEST_F(WindowsScannerAdapter, ListsArriveWithTheirNamesPathsAndIcons) {
  WindowsProcessScanner scanner;
  const std::vector<RunningProcess> running = settled(scanner.scanRunning());
  const struct {
    const char* name;
    std::int64_t id;
    std::string path;
  } processes[] = {
      {test::win32::kAccentedProgram, test::win32::kAccentedProcessId, standIn.accentedPath()},
      {test::win32::kCyrillicProgram, test::win32::kCyrillicProcessId, standIn.cyrillicPath()},
  };
  ASSERT_EQ(running.size(), std::size(processes));
  for (std::size_t i = 0; i < running.size(); ++i) {
    SCOPED_TRACE(processes[i].name);
    EXPECT_EQ(running[i].name, QString::fromUtf8(processes[i].name));
    EXPECT_EQ(running[i].processId, processes[i].id);
    EXPECT_EQ(running[i].executablePath, QString::fromUtf8(processes[i].path));
    EXPECT_TRUE(QFileInfo(running[i].iconPath).isFile()) << running[i].iconPath.toStdString();
  }

  const std::vector<InstalledApp> installed = settled(scanner.scanInstalled());
  const struct {
    const char* name;
    std::string path;
    const char* processName;
  } apps[] = {
      {test::win32::kAccentedShortcut, standIn.accentedPath(), test::win32::kAccentedProgram},
      {test::win32::kCyrillicShortcut, standIn.cyrillicPath(), test::win32::kCyrillicProgram},
  };
  for (const auto& app : apps) {
    SCOPED_TRACE(app.name);
    const auto found = std::find_if(installed.begin(), installed.end(), [&](const InstalledApp& a) {
      return a.name == QString::fromUtf8(app.name);
    });
    ASSERT_NE(found, installed.end());
    EXPECT_EQ(found->execPath, QString::fromUtf8(app.path));
    EXPECT_EQ(found->processName, QString::fromUtf8(app.processName));
    ASSERT_TRUE(found->iconPath.has_value());
    EXPECT_TRUE(QFileInfo(*found->iconPath).isFile());
  }
}

// Out of time, a list fails with the text the picker shows after "Scan
// failed: "; the icons of a list fail the same way.
TEST_F(WindowsScannerAdapter, AProgramOutOfTimeFailsTheListWithItsText) {
  standIn.setMode(L"hang");
  standIn.setTaskListMode(L"hang");
  WindowsProcessScanner scanner(2s);
  const SharedResult<std::vector<RunningProcess>> running = scanner.scanRunning();
  ASSERT_TRUE(test::settle(running));
  ASSERT_TRUE(running.isFailed());
  EXPECT_EQ(errorText(running.error()),
            QStringLiteral("tasklist.exe did not finish within 2 seconds and was stopped"));

  const SharedResult<IconMap> icons =
      scanner.iconsForExecutables({QString::fromUtf8(standIn.cyrillicPath())});
  ASSERT_TRUE(test::settle(icons));
  ASSERT_TRUE(icons.isFailed());
  EXPECT_EQ(errorText(icons.error()),
            QStringLiteral("powershell.exe did not finish within 2 seconds and was stopped"));
  for (const PowerShellStandIn::Start& start : standIn.starts()) {
    SCOPED_TRACE(start.asked);
    EXPECT_TRUE(PowerShellStandIn::hasEnded(start));
  }
}

}  // namespace
}  // namespace zelk
