// The Windows program as it is packaged (the program tree's bin folder, with
// the real application library), started as Windows starts it.
#include <windows.h>

#include <tlhelp32.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/host/win32/headless_desktop.h"

namespace {

using zelk::host::win32::HeadlessDesktop;
namespace fs = std::filesystem;

constexpr DWORD kProgramLimitMs = 120'000;

fs::path programFolder() {
  wchar_t exe[MAX_PATH] = {};
  GetModuleFileNameW(nullptr, exe, MAX_PATH);
  return fs::path(exe).parent_path().parent_path() / "bin";
}

// Polls a condition of the system (a window, a process) up to a limit.
template <typename Condition>
bool waitFor(Condition condition, DWORD limitMs = kProgramLimitMs) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) return true;
    // Another process's progress: there is no event of ours to wait on.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return condition();
}

HWND programWindow() { return FindWindowW(L"ZELK_RUNNER_WIN32_WINDOW", nullptr); }

// The processes whose parent is `parent`, by id.
std::vector<DWORD> childrenOf(DWORD parent) {
  std::vector<DWORD> children;
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return children;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof(entry);
  for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry)) {
    if (entry.th32ParentProcessID == parent) children.push_back(entry.th32ProcessID);
  }
  CloseHandle(snapshot);
  return children;
}

class Program {
 public:
  explicit Program(const HeadlessDesktop& desktop, std::vector<std::wstring> arguments = {}) {
    std::wstring line = L"\"" + (programFolder() / "Zelk.exe").wstring() + L"\"";
    for (const std::wstring& argument : arguments) line += L" \"" + argument + L"\"";
    m_process = desktop.start(line);
    EXPECT_NE(m_process, nullptr);
    m_id = m_process != nullptr ? GetProcessId(m_process) : 0;
  }
  ~Program() {
    if (m_process == nullptr) return;
    if (WaitForSingleObject(m_process, 0) != WAIT_OBJECT_0) TerminateProcess(m_process, 99);
    CloseHandle(m_process);
  }
  DWORD id() const { return m_id; }
  // The exit code, or -1 when the program did not end in time.
  long finish(DWORD limitMs = kProgramLimitMs) {
    if (WaitForSingleObject(m_process, limitMs) != WAIT_OBJECT_0) return -1;
    DWORD code = 0;
    GetExitCodeProcess(m_process, &code);
    return static_cast<long>(code);
  }

 private:
  HANDLE m_process = nullptr;
  DWORD m_id = 0;
};

TEST(WindowsProgram, TheApplicationFillsTheWindowASecondStartActivatesItAndClosingEndsEverything) {
  HeadlessDesktop desktop;
  ASSERT_TRUE(desktop.enter());
  Program program(desktop);

  // The application shows the host's window once start-up has drawn it,
  // with its own view filling the client area.
  ASSERT_TRUE(waitFor([] { return programWindow() != nullptr && IsWindowVisible(programWindow()); }))
      << "the window never showed";
  const HWND window = programWindow();
  const HWND view = GetWindow(window, GW_CHILD);
  ASSERT_NE(view, nullptr);
  RECT client{};
  RECT content{};
  GetClientRect(window, &client);
  GetClientRect(view, &content);
  EXPECT_EQ(content.right - content.left, client.right - client.left);
  EXPECT_EQ(content.bottom - content.top, client.bottom - client.top);

  // A second start hands over to the running copy and ends at once.
  Program second(desktop);
  EXPECT_EQ(second.finish(), 0);
  EXPECT_TRUE(IsWindow(window));

  // The window's close: the program ends, and nothing it started stays.
  const std::vector<DWORD> before = childrenOf(program.id());
  PostMessageW(window, WM_CLOSE, 0, 0);
  EXPECT_EQ(program.finish(), 0);
  for (DWORD child : before) {
    HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, child);
    if (process == nullptr) continue;
    EXPECT_EQ(WaitForSingleObject(process, 10'000), WAIT_OBJECT_0) << "process " << child << " outlived the program";
    CloseHandle(process);
  }
}

}  // namespace
