// The Windows program as it is packaged (the program tree's bin folder, with
// the real application library), started as Windows starts it.
#include <windows.h>

#include <tlhelp32.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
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

// The application's connection log, in the user's roaming application data.
fs::path connectionLog() {
  wchar_t appData[MAX_PATH] = {};
  GetEnvironmentVariableW(L"APPDATA", appData, MAX_PATH);
  return fs::path(appData) / "online.zelk" / "Zelk" / "logs" / "connection.log";
}

std::string fileText(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

HWND programWindow() { return FindWindowW(L"ZELK_RUNNER_WIN32_WINDOW", nullptr); }

struct ShownWindow {
  HWND window = nullptr;
  HWND view = nullptr;
};

// The program's window once it shows, and the application's view in it;
// nulls when it never showed.
ShownWindow shownWindow() {
  if (!waitFor([] { return programWindow() != nullptr && IsWindowVisible(programWindow()); })) return {};
  const HWND window = programWindow();
  return {window, GetWindow(window, GW_CHILD)};
}

// The first top-level window of `process` that `accept` takes (class name,
// title, handle), visible or not.
template <typename Accept>
HWND windowOf(DWORD process, Accept accept) {
  struct Search {
    DWORD process;
    Accept* accept;
    HWND found = nullptr;
  } search{process, &accept};
  EnumWindows(
      [](HWND window, LPARAM data) -> BOOL {
        auto* search = reinterpret_cast<Search*>(data);
        DWORD owner = 0;
        GetWindowThreadProcessId(window, &owner);
        if (owner != search->process) return TRUE;
        wchar_t className[128] = {};
        wchar_t title[128] = {};
        GetClassNameW(window, className, 128);
        GetWindowTextW(window, title, 128);
        if (!(*search->accept)(std::wstring(className), std::wstring(title), window)) return TRUE;
        search->found = window;
        return FALSE;
      },
      reinterpret_cast<LPARAM>(&search));
  return search.found;
}

// The window Qt's tray icon gets the shell's notifications on.
HWND trayIconWindow(DWORD process) {
  return windowOf(process, [](const std::wstring&, const std::wstring& title, HWND) {
    return title == L"QTrayIconMessageWindow";
  });
}

// A menu the program shows: the shell's native popup menu, or Qt's own.
HWND shownMenu(DWORD process) {
  return windowOf(process, [](const std::wstring& className, const std::wstring&, HWND window) {
    return IsWindowVisible(window) &&
           (className == L"#32768" || className.find(L"Popup") != std::wstring::npos);
  });
}

// What the shell sends Qt's tray icon window on a right click (the icon's
// callback message, version 4: the event and the icon's id in lParam, the
// anchor point in wParam).
constexpr UINT kTrayCallbackMessage = WM_APP + 101;

void pressKey(HWND window, WPARAM key) {
  PostMessageW(window, WM_KEYDOWN, key, 1);
  PostMessageW(window, WM_KEYUP, key, 1 | (1u << 30) | (1u << 31));
}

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

TEST(WindowsProgram,
     TheApplicationFillsTheWindowASecondStartActivatesItClosingHidesItAndTheTraysQuitEndsEverything) {
  HeadlessDesktop desktop;
  ASSERT_TRUE(desktop.enter());
  std::error_code ignored;
  fs::remove(connectionLog(), ignored);
  Program program(desktop);

  // The application shows the host's window once start-up has drawn it,
  // with its own view filling the client area.
  const auto [window, view] = shownWindow();
  ASSERT_NE(view, nullptr) << "the window never showed with the view in it";
  RECT client{};
  RECT content{};
  GetClientRect(window, &client);
  GetClientRect(view, &content);
  EXPECT_EQ(content.right - content.left, client.right - client.left);
  EXPECT_EQ(content.bottom - content.top, client.bottom - client.top);

  // A font installed or removed: Windows tells every top-level window, and
  // the application reloads the system's fonts (and goes on as before).
  DWORD_PTR answer = 0;
  SendMessageTimeoutW(window, WM_FONTCHANGE, 0, 0, SMTO_ABORTIFHUNG, 30'000, &answer);
  EXPECT_TRUE(waitFor([] {
    return fileText(connectionLog()).find("[fonts] the system's fonts changed: reloaded") !=
           std::string::npos;
  })) << "the application did not reload the fonts";

  // A second start hands over to the running copy and ends at once.
  Program second(desktop);
  EXPECT_EQ(second.finish(), 0);
  EXPECT_TRUE(IsWindow(window));

  // Closing the window hides it to the tray (the default), the program goes on.
  const std::vector<DWORD> before = childrenOf(program.id());
  PostMessageW(window, WM_CLOSE, 0, 0);
  EXPECT_TRUE(waitFor([&] { return !IsWindowVisible(window); })) << "closing did not hide the window";
  EXPECT_EQ(program.finish(0), -1) << "closing to the tray ended the program";

  // The tray menu's last entry quits: the program ends, and nothing it
  // started stays.
  const HWND tray = trayIconWindow(program.id());
  ASSERT_NE(tray, nullptr) << "no tray icon";
  PostMessageW(tray, kTrayCallbackMessage, MAKEWPARAM(400, 300), MAKELPARAM(WM_CONTEXTMENU, 0));
  HWND menu = nullptr;
  ASSERT_TRUE(waitFor([&] { return (menu = shownMenu(program.id())) != nullptr; }))
      << "the tray menu never showed";
  pressKey(menu, VK_UP);
  pressKey(menu, VK_RETURN);
  EXPECT_EQ(program.finish(), 0);
  // The ordered shut-down ran to its end on the host's loop, and the log
  // was flushed.
  const std::string log = fileText(connectionLog());
  EXPECT_NE(log.find("[shutdown] system proxy completed"), std::string::npos) << log;
  EXPECT_NE(log.find("[shutdown] destroy window completed"), std::string::npos) << log;
  for (DWORD child : before) {
    HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, child);
    if (process == nullptr) continue;
    EXPECT_EQ(WaitForSingleObject(process, 10'000), WAIT_OBJECT_0)
        << "process " << child << " outlived the program";
    CloseHandle(process);
  }
}

// A copy of `value` in another process's memory, for a message whose lParam
// points at it (the system copies no such parameter between processes).
template <typename T>
LPARAM copyInto(DWORD process, const T& value) {
  HANDLE target = OpenProcess(PROCESS_VM_OPERATION | PROCESS_VM_WRITE, FALSE, process);
  if (target == nullptr) return 0;
  void* place = VirtualAllocEx(target, nullptr, sizeof(T), MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
  if (place != nullptr && !WriteProcessMemory(target, place, &value, sizeof(T), nullptr)) place = nullptr;
  CloseHandle(target);
  return reinterpret_cast<LPARAM>(place);
}

bool viewFillsWindow(HWND window, HWND view) {
  RECT client{};
  RECT content{};
  GetClientRect(window, &client);
  GetWindowRect(view, &content);
  MapWindowPoints(nullptr, window, reinterpret_cast<POINT*>(&content), 2);
  return EqualRect(&client, &content) != FALSE;
}

// Windows tells a window's children of a DPI change after the window itself,
// within one operation, and Qt then scales the view's window by the change.
// Wine gives every window the one DPI of its settings and sends none of these
// messages, so the case sends them as Windows does on a move from a monitor
// of 150 % to this one of 100 %. Qt takes a window's former DPI only from its
// own WM_DPICHANGED: the view is told first that it was at 144 dpi. The
// suggested place is the window's own, which the application's fitting
// leaves alone: only the host can put the view right.
TEST(WindowsProgram, AfterADpiChangeTheViewStillFillsTheWindow) {
  HeadlessDesktop desktop;
  ASSERT_TRUE(desktop.enter());
  Program program(desktop);
  const auto [window, view] = shownWindow();
  ASSERT_NE(view, nullptr) << "the window never showed with the view in it";
  ASSERT_TRUE(viewFillsWindow(window, view));

  RECT viewPlace{};
  GetClientRect(window, &viewPlace);
  RECT windowPlace{};
  GetWindowRect(window, &windowPlace);
  const LPARAM viewPlaceThere = copyInto(program.id(), viewPlace);
  const LPARAM windowPlaceThere = copyInto(program.id(), windowPlace);
  ASSERT_NE(viewPlaceThere, 0);
  ASSERT_NE(windowPlaceThere, 0);
  SendMessageW(view, WM_DPICHANGED, MAKEWPARAM(144, 144), viewPlaceThere);
  // Both messages wait for the program's thread together, as one operation
  // of the system's would: it takes nothing posted in between.
  HANDLE thread = OpenThread(THREAD_SUSPEND_RESUME, FALSE, GetWindowThreadProcessId(window, nullptr));
  ASSERT_NE(thread, nullptr);
  ASSERT_NE(SuspendThread(thread), static_cast<DWORD>(-1));
  EXPECT_TRUE(SendNotifyMessageW(window, WM_DPICHANGED, MAKEWPARAM(96, 96), windowPlaceThere));
  EXPECT_TRUE(SendNotifyMessageW(view, WM_DPICHANGED_AFTERPARENT, 0, 0));
  ResumeThread(thread);
  CloseHandle(thread);
  // Sent after the two, this returns once the program has handled them; what
  // they posted is still to come.
  SendMessageW(window, WM_NULL, 0, 0);

  EXPECT_TRUE(waitFor([&] { return viewFillsWindow(window, view); })) << [&] {
    RECT content{};
    GetWindowRect(view, &content);
    RECT client{};
    GetClientRect(window, &client);
    return "the view is " + std::to_string(content.right - content.left) + "x" +
           std::to_string(content.bottom - content.top) + " in a client area of " +
           std::to_string(client.right) + "x" + std::to_string(client.bottom);
  }();
}

}  // namespace
