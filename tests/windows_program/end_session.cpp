// Ends the running program's session as Windows does when the user signs
// out: it asks the program's window (WM_QUERYENDSESSION), says the session
// ends (WM_ENDSESSION), and once that returns ends the process at once, as
// Windows does, without waiting for it to end by itself. Prints what it saw,
// one line a step; the Wine cases of the Linux tree run it in the program's
// prefix and check what the program left behind.
#include <windows.h>

#include <cstdio>

namespace {

// Generous: the program's ordered shut-down runs inside the message, and a
// busy machine stretches it.
constexpr UINT kEndLimitMs = 120'000;
// The question needs only the window's thread to turn once, but that thread
// may be busy drawing while other Wine programs load the machine: a short
// limit, or giving up on a thread that looks hung for a few seconds, would
// fail the program for the machine's load.
constexpr UINT kQueryLimitMs = 60'000;

}  // namespace

int main() {
  const HWND window = FindWindowW(L"ZELK_RUNNER_WIN32_WINDOW", nullptr);
  if (window == nullptr) {
    std::puts("no window");
    return 2;
  }
  DWORD id = 0;
  GetWindowThreadProcessId(window, &id);
  const HANDLE process = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, id);
  if (process == nullptr) {
    std::puts("no process");
    return 2;
  }
  DWORD_PTR answer = 0;
  if (SendMessageTimeoutW(window, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF, SMTO_NORMAL, kQueryLimitMs,
                          &answer) == 0) {
    std::puts("query: no answer");
  } else {
    std::printf("query: %s\n", answer != FALSE ? "yes" : "no");
  }
  if (SendMessageTimeoutW(window, WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF, SMTO_ABORTIFHUNG, kEndLimitMs,
                          &answer) == 0) {
    std::puts("end: no answer");
  } else {
    std::puts("end: returned");
  }
  std::fflush(stdout);
  // Whatever the program does next, the session is over.
  const bool ended =
      TerminateProcess(process, 1) != FALSE && WaitForSingleObject(process, 30'000) == WAIT_OBJECT_0;
  std::puts(ended ? "ended" : "still running");
  CloseHandle(process);
  return ended ? 0 : 1;
}
