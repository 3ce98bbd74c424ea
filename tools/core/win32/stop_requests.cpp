#include "tools/core/win32/stop_requests.h"

#include <windows.h>

namespace zelk::standin::sys {

namespace {

void (*g_onStop)() = nullptr;

// Sees every message the thread's loop takes from its queue, thread messages
// included: those have no window, so no window procedure would ever get them.
LRESULT CALLBACK messageHook(int code, WPARAM wParam, LPARAM lParam) {
  if (code == HC_ACTION && wParam == PM_REMOVE) {
    const auto* msg = reinterpret_cast<const MSG*>(lParam);
    if (msg->message == WM_CLOSE && g_onStop) g_onStop();
  }
  return CallNextHookEx(nullptr, code, wParam, lParam);
}

BOOL WINAPI consoleHandler(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      if (g_onStop) g_onStop();
      return TRUE;
    default:
      return FALSE;
  }
}

}  // namespace

bool watchStopRequests(void (*onStop)()) {
  g_onStop = onStop;
  // A thread has a message queue only once it asks for one; without it a
  // WM_CLOSE posted before the event loop starts would be refused and lost.
  MSG msg;
  PeekMessageW(&msg, nullptr, WM_USER, WM_USER, PM_NOREMOVE);
  const bool hooked = SetWindowsHookExW(WH_GETMESSAGE, messageHook, nullptr, GetCurrentThreadId()) != nullptr;
  const bool console = SetConsoleCtrlHandler(consoleHandler, TRUE) != 0;
  return hooked && console;
}

}  // namespace zelk::standin::sys
