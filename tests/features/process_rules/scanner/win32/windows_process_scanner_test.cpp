#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <future>

#include "features/process_rules/scanner/icon_cache_key.h"
#include "features/process_rules/scanner/win32/windows_icon_cache.h"
#include "features/process_rules/scanner/win32/windows_process_scanner.h"
#include "tests/support/win32/powershell_stand_in.h"
#include "tests/support/win32/powershell_stand_in_session.h"

using namespace zelk;
using namespace std::chrono_literals;
using test::win32::PowerShellStandIn;

namespace {

const std::wstring kUninstall = L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\";

std::string selfPath() {
  wchar_t path[MAX_PATH];
  const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
  return win32::narrow(std::wstring(path, length));
}

// Entries are added the way an installer's own tools would: reg.exe from the system folder.
void regAdd(const std::wstring& root, const std::wstring& key, const std::wstring& value,
            const std::wstring& type, const std::wstring& data) {
  const auto result = win32::runProgram(
      win32::systemProgram(L"reg.exe"),
      {L"add", root + L"\\" + kUninstall + key, L"/v", value, L"/t", type, L"/d", data, L"/f"});
  ASSERT_TRUE(result.has_value());
  ASSERT_EQ(result->exitCode, 0u) << result->err;
}

void regDelete(const std::wstring& root, const std::wstring& key) {
  win32::runProgram(win32::systemProgram(L"reg.exe"), {L"delete", root + L"\\" + kUninstall + key, L"/f"});
}

TEST(WindowsProcessScanner, UninstallEntriesAreListedOncePerExecutable) {
  const std::wstring self = win32::widen(selfPath());
  regAdd(L"HKLM", L"ZelkTestMachine", L"DisplayName", L"REG_SZ", L"Zelk Test Machine");
  regAdd(L"HKLM", L"ZelkTestMachine", L"DisplayIcon", L"REG_SZ", L"\"" + self + L"\",0");
  regAdd(L"HKLM", L"ZelkTestMachine", L"Publisher", L"REG_SZ", L"Maker");
  regAdd(L"HKCU", L"ZelkTestUser", L"DisplayName", L"REG_SZ", L"Zelk Test User");
  regAdd(L"HKCU", L"ZelkTestUser", L"DisplayIcon", L"REG_SZ", self);
  regAdd(L"HKCU", L"ZelkTestDword", L"DisplayName", L"REG_SZ", L"Dword Icon");
  regAdd(L"HKCU", L"ZelkTestDword", L"DisplayIcon", L"REG_DWORD", L"5");
  regAdd(L"HKCU", L"ZelkTestExpand", L"DisplayName", L"REG_SZ", L"Expanded");
  regAdd(L"HKCU", L"ZelkTestExpand", L"DisplayIcon", L"REG_EXPAND_SZ", L"%SystemRoot%\\system32\\reg.exe");

  const auto apps = win32::registryApps();
  auto named = [&](const std::string& name) {
    return std::count_if(apps.begin(), apps.end(), [&](const scan::AppEntry& a) { return a.name == name; });
  };
  EXPECT_EQ(named("Zelk Test Machine"), 1);
  EXPECT_EQ(named("Zelk Test User"), 0);  // the same executable, visited later
  EXPECT_EQ(named("Dword Icon"), 0);
  ASSERT_EQ(named("Expanded"), 1);
  const auto machine = std::find_if(apps.begin(), apps.end(),
                                    [](const scan::AppEntry& a) { return a.name == "Zelk Test Machine"; });
  EXPECT_EQ(machine->execPath, selfPath());
  EXPECT_EQ(machine->publisher, "Maker");
  const auto expanded =
      std::find_if(apps.begin(), apps.end(), [](const scan::AppEntry& a) { return a.name == "Expanded"; });
  EXPECT_EQ(expanded->execPath.find('%'), std::string::npos);

  // The merged list keeps the test's own program (an existing executable).
  const auto installed = win32::scanInstalled();
  EXPECT_TRUE(std::any_of(installed.begin(), installed.end(),
                          [](const scan::AppEntry& a) { return a.name == "Zelk Test Machine"; }));

  for (const wchar_t* key : {L"ZelkTestUser", L"ZelkTestDword", L"ZelkTestExpand"}) regDelete(L"HKCU", key);
  regDelete(L"HKLM", L"ZelkTestMachine");
}

// tasklist writes in the console's code page; the stand-in's answer names a
// program with an accented letter, which that code page holds.
TEST(WindowsProcessScanner, AnEmptyProcessQueryFallsBackToTheTaskList) {
  PowerShellStandIn standIn;
  standIn.setMode(L"empty");
  const win32::RunningScan scan = win32::scanRunning();
  EXPECT_TRUE(scan.fromTaskList);
  ASSERT_EQ(scan.processes.size(), 2u);
  EXPECT_EQ(scan.processes[0].name, test::win32::kAccentedProgram);
  EXPECT_EQ(scan.processes[0].processId, test::win32::kAccentedProcessId);
  EXPECT_EQ(scan.processes[1].name, "System Idle Process");
  EXPECT_EQ(scan.processes[1].processId, 0);
  EXPECT_TRUE(standIn.waitForStart(test::win32::kAskedProcesses, 0));
}

TEST(WindowsProcessScanner, ProgramsComeFromTheSystemFolder) {
  wchar_t folder[MAX_PATH];
  const UINT length = GetSystemDirectoryW(folder, MAX_PATH);
  EXPECT_EQ(win32::systemProgram(L"tasklist.exe"), std::wstring(folder, length) + L"\\tasklist.exe");
  EXPECT_FALSE(win32::runProgram(win32::systemProgram(L"no-such-program.exe"), {}).has_value());
  const auto echo = win32::runProgram(win32::systemProgram(L"cmd.exe"), {L"/c", L"echo a b"});
  ASSERT_TRUE(echo.has_value());
  EXPECT_EQ(scan::trimText(echo->out), "a b");
}

}  // namespace

namespace {

TEST(WindowsIconCache, ACachedIconIsFoundWithoutABatch) {
  const std::string self = selfPath();
  // The cache file the key names, made in advance: a hit needs no PowerShell.
  WIN32_FILE_ATTRIBUTE_DATA data{};
  ASSERT_TRUE(GetFileAttributesExW(win32::widen(self).c_str(), GetFileExInfoStandard, &data));
  const std::int64_t ticks = (static_cast<std::int64_t>(data.ftLastWriteTime.dwHighDateTime) << 32) |
                             data.ftLastWriteTime.dwLowDateTime;
  const std::int64_t size = (static_cast<std::int64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
  const std::string name =
      scan::iconCacheFileName(win32::lowerPath(self), (ticks - 116444736000000000LL) / 10, size);
  win32::iconsForExecutables({});  // makes the folders
  const std::wstring file = win32::iconCacheFolder() + L"\\" + win32::widen(name);
  HANDLE handle = CreateFileW(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(handle, INVALID_HANDLE_VALUE);
  DWORD written = 0;
  WriteFile(handle, "png", 3, &written, nullptr);
  CloseHandle(handle);

  std::string upper = self;
  for (char& c : upper) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  const auto icons = win32::iconsForExecutables({"  " + self + " ", upper, "", "C:\\no\\such.exe"});
  ASSERT_EQ(icons.size(), 1u);
  EXPECT_EQ(icons.begin()->first, win32::lowerPath(self));
  EXPECT_EQ(icons.begin()->second, win32::narrow(file));
  DeleteFileW(file.c_str());
}

}  // namespace

namespace {

// Runs `work` on a thread of its own and waits far longer than any program
// limit of the case: a call that never returns fails the case, and the
// stand-ins it started are ended so that the thread can finish.
template <typename Work>
bool endsInTime(Work work, const PowerShellStandIn& standIn) {
  std::future<void> running = std::async(std::launch::async, std::move(work));
  if (running.wait_for(60s) == std::future_status::ready) {
    running.get();
    return true;
  }
  // Whatever it started next is ended too, until it gives up.
  do {
    standIn.endStarted();
  } while (running.wait_for(1s) != std::future_status::ready);
  return false;
}

std::vector<PowerShellStandIn::Start> startsAsked(const PowerShellStandIn& standIn,
                                                  const std::string& asked) {
  std::vector<PowerShellStandIn::Start> found;
  for (const PowerShellStandIn::Start& start : standIn.starts())
    if (start.asked == asked) found.push_back(start);
  return found;
}

bool isPng(const std::string& path) {
  std::ifstream file(win32::widen(path).c_str(), std::ios::binary);
  char signature[8] = {};
  file.read(signature, sizeof signature);
  return file && std::string(signature, 8) == "\x89PNG\r\n\x1A\n";
}

// The PowerShell paths through their real code, against the stand-in in the
// prefix's system folder (tests/support/win32/powershell_stand_in.h).
class PowerShellScan : public ::testing::Test {
 protected:
  PowerShellStandIn standIn;
};

TEST_F(PowerShellScan, RunningProcessesKeepNamesAndPathsOutsideTheCodePage) {
  const win32::RunningScan scan = win32::scanRunning();
  EXPECT_FALSE(scan.fromTaskList);
  // By lower-case name; the idle process (id 0) is skipped.
  ASSERT_EQ(scan.processes.size(), 2u);
  EXPECT_EQ(scan.processes[0].name, test::win32::kAccentedProgram);
  EXPECT_EQ(scan.processes[0].processId, test::win32::kAccentedProcessId);
  EXPECT_EQ(scan.processes[0].executablePath, standIn.accentedPath());
  EXPECT_EQ(scan.processes[1].name, test::win32::kCyrillicProgram);
  EXPECT_EQ(scan.processes[1].processId, test::win32::kCyrillicProcessId);
  EXPECT_EQ(scan.processes[1].executablePath, standIn.cyrillicPath());
}

TEST_F(PowerShellScan, StartMenuShortcutsKeepNamesAndPathsOutsideTheCodePage) {
  const std::vector<scan::AppEntry> apps = win32::startMenuApps();
  const struct {
    std::string name;
    std::string path;
    std::string processName;
  } expected[] = {
      {test::win32::kCyrillicShortcut, standIn.cyrillicPath(), test::win32::kCyrillicProgram},
      {test::win32::kAccentedShortcut, standIn.accentedPath(), test::win32::kAccentedProgram},
  };
  ASSERT_EQ(apps.size(), std::size(expected));
  for (std::size_t i = 0; i < apps.size(); ++i) {
    SCOPED_TRACE(expected[i].name);
    EXPECT_EQ(apps[i].name, expected[i].name);
    EXPECT_EQ(apps[i].execPath, expected[i].path);
    EXPECT_EQ(apps[i].processName, expected[i].processName);
    EXPECT_EQ(apps[i].publisher, "");
  }
}

TEST_F(PowerShellScan, IconsOfPathsOutsideTheCodePageAreExtractedOnce) {
  const std::vector<std::string> paths = {standIn.cyrillicPath(), standIn.accentedPath(), "C:\\no\\such.exe"};
  const auto icons = win32::iconsForExecutables(paths);
  ASSERT_EQ(icons.size(), 2u);
  for (const std::string& path : {standIn.cyrillicPath(), standIn.accentedPath()}) {
    SCOPED_TRACE(path);
    ASSERT_EQ(icons.count(win32::lowerPath(path)), 1u);
    EXPECT_TRUE(isPng(icons.at(win32::lowerPath(path))));
  }
  // Cached now: the next call extracts nothing.
  EXPECT_EQ(win32::iconsForExecutables(paths), icons);
  EXPECT_EQ(startsAsked(standIn, test::win32::kAskedIcons).size(), 1u);
}

TEST_F(PowerShellScan, AFailedIconBatchSaysWhatPowerShellSaid) {
  standIn.setMode(L"fail");
  try {
    win32::iconsForExecutables({standIn.cyrillicPath()});
    FAIL() << "the batch did not fail";
  } catch (const std::runtime_error& error) {
    EXPECT_NE(std::string(error.what()).find(test::win32::kFailureText), std::string::npos) << error.what();
  }
}

// A PowerShell that never ends (a hung query, or one that waits for input)
// is ended at the limit: the process query falls back to the task list, and
// the shortcut query and the icon batch fail with a text that says so.
TEST_F(PowerShellScan, APowerShellThatNeverEndsIsEndedAtTheLimit) {
  standIn.setMode(L"hang");
  win32::RunningScan running;
  // Long enough for the task list's answer on a busy machine.
  ASSERT_TRUE(endsInTime([&] { running = win32::scanRunning(15s); }, standIn));
  EXPECT_TRUE(running.fromTaskList);
  EXPECT_EQ(running.processes.size(), 2u);

  std::string shortcutFailure;
  ASSERT_TRUE(endsInTime(
      [&] {
        try {
          win32::startMenuApps(3s);
        } catch (const std::runtime_error& error) {
          shortcutFailure = error.what();
        }
      },
      standIn));
  EXPECT_EQ(shortcutFailure,
            "Start-menu shortcuts could not be read: powershell.exe did not finish within 3 seconds and was "
            "stopped");

  std::string failure;
  ASSERT_TRUE(endsInTime(
      [&] {
        try {
          win32::iconsForExecutables({standIn.cyrillicPath()}, 3s);
        } catch (const win32::ProgramTimedOut& error) {
          failure = error.what();
        }
      },
      standIn));
  EXPECT_EQ(failure, "powershell.exe did not finish within 3 seconds and was stopped");

  // A child ended at a short limit may not have run far enough to say it
  // started (a loaded machine starts programs slowly), so the PowerShell
  // starts are counted as at most one per call; the task list, under the
  // long limit, always says so.
  const std::vector<PowerShellStandIn::Start> starts = standIn.starts();
  EXPECT_EQ(startsAsked(standIn, test::win32::kAskedTaskList).size(), 1u);
  EXPECT_LE(starts.size(), 4u);
  for (const PowerShellStandIn::Start& start : starts) {
    SCOPED_TRACE(start.asked);
    EXPECT_TRUE(PowerShellStandIn::hasEnded(start));
  }
}

// A shortcut query that fails makes the installed list fail with what
// PowerShell said, which the picker shows after "Scan failed: ", where the
// list would otherwise look complete with the registry's applications alone.
// A query that finds no shortcut is an answer.
TEST_F(PowerShellScan, AFailedShortcutQueryFailsTheInstalledListWithWhatPowerShellSaid) {
  const struct {
    const wchar_t* mode;
    std::string failure;  // empty: the list comes
  } rows[] = {
      {L"fail",
       std::string("Start-menu shortcuts could not be read: powershell.exe: ") + test::win32::kFailureText},
      {L"empty", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(win32::narrow(row.mode));
    standIn.setMode(row.mode);
    std::string failure;
    try {
      win32::scanInstalled();
    } catch (const std::runtime_error& error) {
      failure = error.what();
    }
    EXPECT_EQ(failure, row.failure);
  }
}

// At the program's end the scans' children are ended and none starts again,
// so that no worker waits on one (the toolkit's end waits for its workers).
TEST_F(PowerShellScan, EndingTheChildProgramsEndsAHungScanAndStartsNoOther) {
  standIn.setMode(L"hang");
  std::string failure;
  std::future<void> scan = std::async(std::launch::async, [&failure] {
    try {
      win32::scanRunning(10min);
    } catch (const win32::ProgramsEnded& error) {
      failure = error.what();
    }
  });
  const bool started = standIn.waitForStart(test::win32::kAskedProcesses);
  win32::endChildPrograms();
  // The case's own limit, far below the program's: a run that waits it out fails.
  const bool ended = scan.wait_for(60s) == std::future_status::ready;
  while (scan.wait_for(1s) != std::future_status::ready) standIn.endStarted();
  ASSERT_TRUE(started);
  EXPECT_TRUE(ended) << "the scan waited on its child";
  EXPECT_EQ(failure, "tasklist.exe was not started: the program is ending");
  ASSERT_EQ(standIn.starts().size(), 1u) << "the task list started";
  EXPECT_TRUE(PowerShellStandIn::hasEnded(standIn.starts().front()));
  EXPECT_THROW(win32::iconsForExecutables({standIn.cyrillicPath()}), win32::ProgramsEnded);
  EXPECT_EQ(standIn.starts().size(), 1u);
}

// When the task list never ends either, the running-process scan fails with
// that text, which the picker shows after "Scan failed: ".
TEST_F(PowerShellScan, ATaskListThatNeverEndsFailsTheScanWithItsName) {
  standIn.setMode(L"hang");
  standIn.setTaskListMode(L"hang");
  std::string failure;
  ASSERT_TRUE(endsInTime(
      [&] {
        try {
          win32::scanRunning(3s);
        } catch (const win32::ProgramTimedOut& error) {
          failure = error.what();
        }
      },
      standIn));
  EXPECT_EQ(failure, "tasklist.exe did not finish within 3 seconds and was stopped");
  for (const PowerShellStandIn::Start& start : standIn.starts()) {
    SCOPED_TRACE(start.asked);
    EXPECT_TRUE(PowerShellStandIn::hasEnded(start));
  }
}

// QProcess starts the cores with every inheritable handle of the program
// passed on; a child of ours must not take one of those along (the core's
// output would not end while the child lives).
TEST_F(PowerShellScan, AChildTakesNoHandleButItsOwnPipes) {
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE coreOutput = nullptr;
  HANDLE coreOutputEnd = nullptr;
  ASSERT_TRUE(CreatePipe(&coreOutput, &coreOutputEnd, &inheritable, 0));
  standIn.setMode(L"hang");
  std::future<void> scan = std::async(std::launch::async, [] { win32::scanRunning(60s); });
  const bool started = standIn.waitForStart(test::win32::kAskedProcesses);
  CloseHandle(coreOutputEnd);
  DWORD available = 0;
  const BOOL stillHeld = PeekNamedPipe(coreOutput, nullptr, 0, nullptr, &available, nullptr);
  const DWORD error = GetLastError();
  standIn.endStarted();
  scan.wait();
  CloseHandle(coreOutput);
  ASSERT_TRUE(started);
  EXPECT_FALSE(stillHeld) << "the child holds the other pipe's end";
  EXPECT_EQ(error, static_cast<DWORD>(ERROR_BROKEN_PIPE));
}

// The child ended and its answer is whole, while a program it started (or
// any program started with inheritance meanwhile) still holds its output
// pipe: the scan ends with the answer.
TEST_F(PowerShellScan, TheAnswerEndsWithTheChildThoughAProgramItStartedLivesOn) {
  standIn.setMode(L"linger");
  win32::RunningScan scan;
  ASSERT_TRUE(endsInTime([&] { scan = win32::scanRunning(30s); }, standIn));
  EXPECT_FALSE(scan.fromTaskList);
  EXPECT_EQ(scan.processes.size(), 2u);
  const auto lingering = startsAsked(standIn, test::win32::kAskedLingering);
  ASSERT_EQ(lingering.size(), 1u);
  EXPECT_FALSE(PowerShellStandIn::hasEnded(lingering.front())) << "nothing held the pipe";
}

}  // namespace
