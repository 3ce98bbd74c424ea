#pragma once

#include <windows.h>

#include <gtest/gtest.h>

#include <string>

namespace zelk::host::win32 {

inline bool underWine() {
  return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

// Wine shows windows through an X server. Without one (a build machine) the
// programs run on a desktop of their own with Wine's null display driver:
// real, invisible windows, and nothing of the Wine prefix changed.
class HeadlessDesktop {
 public:
  // Wine without an X server: windows need a desktop of their own.
  static bool needed() {
    wchar_t display[8] = {};
    return underWine() && GetEnvironmentVariableW(L"DISPLAY", display, 8) == 0;
  }
  // This process was started on such a desktop (by runThisTest).
  static bool inside() {
    wchar_t name[8] = {};
    return GetEnvironmentVariableW(L"ZELK_TEST_DESKTOP", name, 8) != 0;
  }

  HeadlessDesktop() {
    if (!needed()) return;
    static int count = 0;
    m_name = L"zelk-test-" + std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(++count);
    std::wstring line = L"explorer.exe /desktop=" + m_name + L",800x600,null";
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                        &process)) {
      ADD_FAILURE() << "no desktop for the program: " << GetLastError();
      m_name.clear();
      return;
    }
    CloseHandle(process.hThread);
    m_explorer = process.hProcess;
    // The desktop exists once its window takes input.
    WaitForInputIdle(m_explorer, 30'000);
  }
  ~HeadlessDesktop() {
    if (m_explorer == nullptr) return;
    TerminateProcess(m_explorer, 0);
    WaitForSingleObject(m_explorer, 30'000);
    CloseHandle(m_explorer);
  }

  // Wine picks a process's display driver once, from the desktop it starts
  // on: a test that creates windows runs again in a process started there.
  // The child's exit code (0 when the test passed).
  DWORD runThisTest() const {
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    wchar_t exe[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, exe, MAX_PATH);
    const std::string filter = std::string(test->test_suite_name()) + "." + test->name();
    std::wstring line =
        L"\"" + std::wstring(exe) + L"\" --gtest_filter=" + std::wstring(filter.begin(), filter.end());
    SetEnvironmentVariableW(L"ZELK_TEST_DESKTOP", m_name.c_str());
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    std::wstring desktop = m_name;
    startup.lpDesktop = desktop.data();
    PROCESS_INFORMATION process{};
    const BOOL started =
        CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &process);
    SetEnvironmentVariableW(L"ZELK_TEST_DESKTOP", nullptr);
    if (!started) return GetLastError();
    CloseHandle(process.hThread);
    DWORD code = 99;
    if (WaitForSingleObject(process.hProcess, 120'000) == WAIT_OBJECT_0)
      GetExitCodeProcess(process.hProcess, &code);
    CloseHandle(process.hProcess);
    return code;
  }

  // The desktop to start the program on; empty for the caller's own.
  const std::wstring& name() const { return m_name; }
  // Puts this thread on the desktop: it finds the program's windows there,
  // and windows it creates get a display driver.
  void enter() const {
    if (m_name.empty()) return;
    HDESK desktop = OpenDesktopW(m_name.c_str(), 0, FALSE, GENERIC_ALL);
    ASSERT_NE(desktop, nullptr);
    ASSERT_TRUE(SetThreadDesktop(desktop));
  }

 private:
  std::wstring m_name;
  HANDLE m_explorer = nullptr;
};

}  // namespace zelk::host::win32
