// The built program started as Windows starts it, with a stand-in
// application library as data\app.so that reports what crossed the boundary.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/api/platform_words.h"
#include "tests/host/win32/headless_desktop.h"

namespace {

using zelk::kAppProductVersion;
using zelk::host::win32::HeadlessDesktop;
namespace fs = std::filesystem;

constexpr DWORD kProgramLimitMs = 60'000;
constexpr UINT kCallReadyMessage = WM_APP + 0x70;
constexpr UINT kQuitFromDialogMessage = WM_APP + 0x71;

fs::path testFolder() {
  wchar_t exe[MAX_PATH] = {};
  GetModuleFileNameW(nullptr, exe, MAX_PATH);
  return fs::path(exe).parent_path();
}

std::vector<std::string> readLines(const fs::path& file) {
  std::vector<std::string> lines;
  std::ifstream in(file, std::ios::binary);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A fresh installation: Zelk.exe and data\app.so (the stand-in) in a folder
// of its own.
class Installation {
 public:
  explicit Installation(bool withApplication = true) {
    m_folder = fs::temp_directory_path() /
               ("zelk-host-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(++s_count));
    // A folder left by an earlier run whose process id came again.
    fs::remove_all(m_folder);
    fs::create_directories(m_folder / "data");
    fs::copy_file(testFolder().parent_path() / "bin" / "Zelk.exe", m_folder / "Zelk.exe");
    if (withApplication) fs::copy_file(testFolder() / "host_driver_app.dll", m_folder / "data" / "app.so");
  }
  ~Installation() {
    std::error_code ignored;
    fs::remove_all(m_folder, ignored);
  }

  fs::path report(const char* name) const { return m_folder / name; }
  const HeadlessDesktop& desktop() const { return m_desktop; }

  // Starts the program with these arguments (each quoted).
  PROCESS_INFORMATION start(const std::vector<std::wstring>& arguments) const {
    std::wstring line = L"\"" + (m_folder / "Zelk.exe").wstring() + L"\"";
    for (const std::wstring& argument : arguments) line += L" \"" + argument + L"\"";
    PROCESS_INFORMATION process{};
    process.hProcess = m_desktop.start(line);
    EXPECT_NE(process.hProcess, nullptr);
    return process;
  }

  // The exit code, or -1 when the program did not end in time (it is ended).
  static long finish(PROCESS_INFORMATION& process) {
    DWORD code = 0;
    if (WaitForSingleObject(process.hProcess, kProgramLimitMs) != WAIT_OBJECT_0) {
      TerminateProcess(process.hProcess, 99);
      CloseHandle(process.hProcess);
      return -1;
    }
    GetExitCodeProcess(process.hProcess, &code);
    CloseHandle(process.hProcess);
    return static_cast<long>(code);
  }

 private:
  HeadlessDesktop m_desktop;
  fs::path m_folder;
  static inline int s_count = 0;
};

TEST(HostProgram, EveryChannelAnswersTheApplicationAndTheProgramEndsWithItsWindow) {
  Installation installation;
  const fs::path report = installation.report("channels.txt");
  PROCESS_INFORMATION program = installation.start({L"--report=" + report.wstring(), L"--mode=channels",
                                                    L"--wait-for-restart", L"--connect-after-elevation"});
  EXPECT_EQ(Installation::finish(program), 0);
  const std::vector<std::string> expected = {
      "arguments: --mode=channels|--wait-for-restart|--connect-after-elevation",
      "zelk/window_activation ready: false",
      "zelk/window_activation other: empty",
      "zelk/tun_guard isTunReady: false",
      "zelk/tun_guard enable: error tun_guard_arguments Missing TUN adapter or core path",
      "zelk/network_power setNeeded: error power_arguments Expected a boolean",
      "zelk/network_sharing backgroundServiceInstalled: false",
      "zelk/network_sharing watchProcess: error network_sharing Windows sharing setup failed: 87",
      "zelk/floating_traffic update: error floating_arguments Missing traffic model",
      "zelk/floating_traffic update: null",
      "zelk/floating_traffic dispose: null",
      "zelk/none anything: empty",
      "visible: no",
      "shut down",
  };
  EXPECT_EQ(readLines(report), expected);
}

std::wstring versionString(const std::vector<BYTE>& info, const wchar_t* name) {
  void* value = nullptr;
  UINT length = 0;
  const std::wstring key = std::wstring(L"\\StringFileInfo\\040904B0\\") + name;
  if (!VerQueryValueW(info.data(), key.c_str(), &value, &length) || length == 0) return {};
  return std::wstring(static_cast<const wchar_t*>(value), length - 1);
}

TEST(HostProgram, CarriesItsIconGroupAndVersion) {
  const std::wstring exe = (testFolder().parent_path() / "bin" / "Zelk.exe").wstring();
  HMODULE module =
      LoadLibraryExW(exe.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  ASSERT_NE(module, nullptr);
  HRSRC group = FindResourceW(module, MAKEINTRESOURCEW(101), MAKEINTRESOURCEW(14));  // RT_GROUP_ICON
  ASSERT_NE(group, nullptr);
  const auto* directory = static_cast<const WORD*>(LockResource(LoadResource(module, group)));
  ASSERT_NE(directory, nullptr);
  EXPECT_EQ(directory[2], 9) << "images in icon group 101";
  FreeLibrary(module);

  std::vector<BYTE> info(GetFileVersionInfoSizeW(exe.c_str(), nullptr));
  ASSERT_FALSE(info.empty());
  ASSERT_TRUE(GetFileVersionInfoW(exe.c_str(), 0, static_cast<DWORD>(info.size()), info.data()));
  const std::string expected = kAppProductVersion;
  EXPECT_EQ(versionString(info, L"ProductName"), L"Zelk");
  EXPECT_EQ(versionString(info, L"FileDescription"), L"Zelk");
  EXPECT_EQ(versionString(info, L"FileVersion"), std::wstring(expected.begin(), expected.end()));
  EXPECT_EQ(versionString(info, L"ProductVersion"), std::wstring(expected.begin(), expected.end()));
}

TEST(HostProgram, WithoutTheApplicationTheProgramFailsWithCodeOne) {
  Installation installation(false);
  PROCESS_INFORMATION program = installation.start({});
  EXPECT_EQ(Installation::finish(program), 1);
}

// A copy whose stand-in application holds before "ready" until the test
// asks it (through the window) to call it.
class HeldCopy {
 public:
  HeldCopy(const Installation& installation, const fs::path& report) : m_installation(installation) {
    const std::wstring eventName = L"ZelkHostTest." + std::to_wstring(GetCurrentProcessId());
    m_waiting = CreateEventW(nullptr, FALSE, FALSE, eventName.c_str());
    m_process =
        installation.start({L"--report=" + report.wstring(), L"--mode=hold", L"--event=" + eventName});
  }
  // A copy left running by a failed case would hold the single-instance
  // mutex against the next case.
  ~HeldCopy() {
    if (m_process.hProcess != nullptr) {
      TerminateProcess(m_process.hProcess, 99);
      CloseHandle(m_process.hProcess);
    }
    if (m_waiting != nullptr) CloseHandle(m_waiting);
  }
  HeldCopy(const HeldCopy&) = delete;
  HeldCopy& operator=(const HeldCopy&) = delete;

  // The program's window once the application waits, found from this thread;
  // null when it did not start.
  HWND waitForWindow() const {
    if (m_waiting == nullptr || WaitForSingleObject(m_waiting, kProgramLimitMs) != WAIT_OBJECT_0)
      return nullptr;
    if (!m_installation.desktop().enter()) return nullptr;
    return FindWindowW(L"ZELK_RUNNER_WIN32_WINDOW", nullptr);
  }
  // True once the application got the reply to "ready".
  bool callReady(HWND window) const {
    DWORD_PTR ignored = 0;
    SendMessageTimeoutW(window, kCallReadyMessage, 0, 0, SMTO_ABORTIFHUNG, 5000, &ignored);
    return WaitForSingleObject(m_waiting, kProgramLimitMs) == WAIT_OBJECT_0;
  }
  long finish() {
    const long code = Installation::finish(m_process);
    m_process.hProcess = nullptr;
    return code;
  }

 private:
  const Installation& m_installation;
  HANDLE m_waiting = nullptr;
  PROCESS_INFORMATION m_process{};
};

TEST(HostProgram, ASecondStartActivatesTheRunningCopyOnceItIsReady) {
  Installation installation;
  const fs::path first = installation.report("first.txt");
  const fs::path second = installation.report("second.txt");
  HeldCopy running(installation, first);
  const HWND window = running.waitForWindow();
  ASSERT_NE(window, nullptr) << "the first copy did not start";

  // Before "ready": the second start's activation is remembered, and an update
  // shut-down is refused and forgotten.
  PROCESS_INFORMATION secondStart = installation.start({L"--report=" + second.wstring(), L"--mode=channels"});
  EXPECT_EQ(Installation::finish(secondStart), 0);
  EXPECT_FALSE(fs::exists(second)) << "the second copy must not start the application";
  const UINT shutdownForUpdate = RegisterWindowMessageW(L"Zelk.Desktop.ShutdownForUpdate");
  const UINT activate = RegisterWindowMessageW(L"Zelk.Desktop.Activate");
  DWORD_PTR answer = 7;
  ASSERT_NE(SendMessageTimeoutW(window, shutdownForUpdate, 0, 0, SMTO_ABORTIFHUNG, 5000, &answer), 0);
  EXPECT_EQ(answer, 0u);
  ASSERT_NE(SendMessageTimeoutW(window, activate, 0, 0, SMTO_ABORTIFHUNG, 5000, &answer), 0);
  EXPECT_EQ(answer, 1u);

  ASSERT_TRUE(running.callReady(window)) << "no reply to \"ready\"";
  // Now ready: an activation is forwarded at once; the application then closes.
  ASSERT_NE(SendMessageTimeoutW(window, activate, 0, 0, SMTO_ABORTIFHUNG, 5000, &answer), 0);
  EXPECT_EQ(answer, 1u);
  EXPECT_EQ(running.finish(), 0);

  const std::vector<std::string> expected = {
      "arguments: --mode=hold",
      "ready: true",
      "host called activate",
      "shut down",
  };
  EXPECT_EQ(readLines(first), expected);
}

TEST(HostProgram, AnUpdateShutDownAfterReadyReachesTheApplicationWhichEndsTheProgram) {
  Installation installation;
  const fs::path report = installation.report("update.txt");
  HeldCopy running(installation, report);
  const HWND window = running.waitForWindow();
  ASSERT_NE(window, nullptr) << "the program did not start";
  ASSERT_TRUE(running.callReady(window)) << "no reply to \"ready\"";

  // Forwarded now (1); the stand-in then shuts down as the application does,
  // by closing the main window, which ends the message loop.
  const UINT shutdownForUpdate = RegisterWindowMessageW(L"Zelk.Desktop.ShutdownForUpdate");
  DWORD_PTR answer = 7;
  ASSERT_NE(SendMessageTimeoutW(window, shutdownForUpdate, 0, 0, SMTO_ABORTIFHUNG, 5000, &answer), 0);
  EXPECT_EQ(answer, 1u);
  EXPECT_EQ(running.finish(), 0);
  EXPECT_FALSE(IsWindow(window));

  const std::vector<std::string> expected = {
      "arguments: --mode=hold",
      "ready: false",
      "host called shutdownForUpdate",
      "shut down",
  };
  EXPECT_EQ(readLines(report), expected);
}

// Signing out (restarting, shutting down): Windows asks, then says the
// session ends and ends the process soon after that message returns. The
// application's ordered shut-down and its end actions have run by then;
// should the process live on, it ends by itself.
TEST(HostProgram, TheSessionsEndReturnsOnlyOnceTheApplicationShutDownAndRanItsEndActions) {
  Installation installation;
  const fs::path report = installation.report("session.txt");
  HeldCopy running(installation, report);
  const HWND window = running.waitForWindow();
  ASSERT_NE(window, nullptr) << "the program did not start";
  ASSERT_TRUE(running.callReady(window)) << "no reply to \"ready\"";

  DWORD_PTR answer = 7;
  ASSERT_NE(
      SendMessageTimeoutW(window, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF, SMTO_ABORTIFHUNG, 5000, &answer),
      0);
  EXPECT_EQ(answer, static_cast<DWORD_PTR>(TRUE)) << "the program must never block the session's end";
  ASSERT_NE(SendMessageTimeoutW(window, WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF, SMTO_ABORTIFHUNG,
                                kProgramLimitMs, &answer),
            0)
      << "the session's end did not return";
  const std::vector<std::string> atReturn = readLines(report);
  const std::vector<std::string> expected = {
      "arguments: --mode=hold", "ready: false", "host called shutdown", "shutdown step", "shutdown step",
      "shutdown step",          "end asked",    "end actions",
  };
  ASSERT_GE(atReturn.size(), expected.size());
  EXPECT_EQ(std::vector<std::string>(atReturn.begin(), atReturn.begin() + expected.size()), expected);

  std::vector<std::string> ended = expected;
  ended.push_back("shut down");
  EXPECT_EQ(running.finish(), 0);
  EXPECT_EQ(readLines(report), ended);
}

// The program's end asked for while a modal dialog runs its own loop (the
// tray's Quit with a file dialog open): the window, and the application with
// it, goes only once that loop has returned.
TEST(HostProgram, AnEndAskedForInsideAModalLoopComesOnlyOnceThatLoopReturned) {
  Installation installation;
  const fs::path report = installation.report("dialog.txt");
  HeldCopy running(installation, report);
  const HWND window = running.waitForWindow();
  ASSERT_NE(window, nullptr) << "the program did not start";

  PostMessageW(window, kQuitFromDialogMessage, 0, 0);
  EXPECT_EQ(running.finish(), 0);
  const std::vector<std::string> expected = {
      "arguments: --mode=hold",
      "dialog opened",
      "dialog closed, the window still there",
      "shut down",
  };
  EXPECT_EQ(readLines(report), expected);
}

}  // namespace
