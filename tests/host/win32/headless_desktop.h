#pragma once

#include <windows.h>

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
  // This process was started on such a desktop (see runThisTest).
  static bool inside() {
    wchar_t name[8] = {};
    return GetEnvironmentVariableW(L"ZELK_TEST_DESKTOP", name, 8) != 0;
  }

  // Without a desktop (explorer did not start) name() is empty.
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

  // Starts a command line on the desktop (the caller's own when none is
  // needed); the process handle, or null.
  HANDLE start(std::wstring line, bool inheritHandles = false) const {
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    std::wstring desktop = m_name;
    if (!desktop.empty()) startup.lpDesktop = desktop.data();
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, inheritHandles, 0, nullptr, nullptr, &startup,
                        &process)) {
      return nullptr;
    }
    CloseHandle(process.hThread);
    return process.hProcess;
  }

  // The desktop to start the program on; empty for the caller's own.
  const std::wstring& name() const { return m_name; }
  // Puts this thread on the desktop: it finds the program's windows there,
  // and windows it creates get a display driver.
  bool enter() const {
    if (m_name.empty()) return true;
    HDESK desktop = OpenDesktopW(m_name.c_str(), 0, FALSE, GENERIC_ALL);
    return desktop != nullptr && SetThreadDesktop(desktop);
  }

 private:
  std::wstring m_name;
  HANDLE m_explorer = nullptr;
};

}  // namespace zelk::host::win32
