// The scanner's Qt adapter over its Windows layer, against the PowerShell
// and tasklist stand-in (tests/support/win32/powershell_stand_in.h).
#include "features/process_rules/scanner/windows_process_scanner.h"

#include <algorithm>
#include <future>
#include <thread>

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

// The program ends while a scan's child hangs: the toolkit's end waits for
// every worker of its pool, so the scan's children are ended with the
// program and its end waits on none of them (else the process, and its
// single-instance lock, would live on up to the child's limit).
TEST_F(WindowsScannerAdapter, TheProgramsEndEndsAHungScanAndWaitsForNothing) {
  standIn.setMode(L"hang");
  standIn.setTaskListMode(L"hang");
  WindowsProcessScanner scanner(10min);
  const SharedResult<std::vector<RunningProcess>> running = scanner.scanRunning();
  ASSERT_TRUE(standIn.waitForStart(test::win32::kAskedProcesses));

  // Far below the child's limit; past it the case ends what the scan started
  // so that it can finish, and fails.
  std::promise<void> ended;
  std::future<void> endedSoon = ended.get_future();
  bool waitedItOut = false;
  std::thread watch([&] {
    if (endedSoon.wait_for(90s) == std::future_status::ready) return;
    waitedItOut = true;
    do {
      standIn.endStarted();
    } while (endedSoon.wait_for(1s) != std::future_status::ready);
  });
  endApplication();
  ended.set_value();
  watch.join();
  EXPECT_FALSE(waitedItOut) << "the program's end waited for the scan's child";
  const std::vector<PowerShellStandIn::Start> starts = standIn.starts();
  ASSERT_EQ(starts.size(), 1u) << "the task list started after the end";
  EXPECT_TRUE(PowerShellStandIn::hasEnded(starts.front()));
}

}  // namespace
}  // namespace zelk
