#include "host/win32/host_main.h"

#include <objbase.h>
#include <windows.h>

#include <io.h>
#include <cstdio>
#include <iostream>

#include "host/win32/app_identity.h"
#include "host/win32/command_line.h"
#include "host/win32/host_window.h"
#include "host/win32/single_instance_guard.h"

namespace zelk::host::win32 {
namespace {

constexpr const wchar_t* kCaption = L"Zelk";
constexpr const wchar_t* kUnavailableText = L"Unable to initialize Zelk's application instance.";
constexpr const wchar_t* kStillStartingText =
    L"Zelk is still starting or is not responding. Please try again shortly.";

// Reopens a standard stream on the new console, or points its descriptor at
// standard output's when that fails.
void reopenOnConsole(FILE* stream, int descriptor) {
  FILE* reopened = nullptr;
  if (_wfreopen_s(&reopened, L"CONOUT$", L"w", stream) != 0) _dup2(_fileno(stdout), descriptor);
}

}  // namespace

bool createDebugConsole() {
  if (!AllocConsole()) return false;
  reopenOnConsole(stdout, 1);
  reopenOnConsole(stderr, 2);
  std::ios_base::sync_with_stdio();
  return true;
}

int hostMain() {
  std::vector<std::string> arguments = readCommandLine();
  SingleInstanceGuard guard;
  switch (guard.acquire(waitsForRestart(arguments))) {
    case SingleInstanceGuard::Outcome::Acquired:
      break;
    case SingleInstanceGuard::Outcome::Activated:
      return 0;
    case SingleInstanceGuard::Outcome::Unavailable:
      MessageBoxW(nullptr, kUnavailableText, kCaption, MB_OK | MB_ICONERROR);
      return 0;
    case SingleInstanceGuard::Outcome::TimedOut:
      MessageBoxW(nullptr, kStillStartingText, kCaption, MB_OK | MB_ICONINFORMATION);
      return 0;
  }

  const bool createdConsole =
      !AttachConsole(ATTACH_PARENT_PROCESS) && IsDebuggerPresent() && createDebugConsole();
  // A failure leaves the shell calls without COM; the program still runs.
  (void)CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  AppIdentity::apply();

  int exitCode = 0;
  {
    EngineProject project;
    project.arguments = std::move(arguments);
    // The application library loads after the console opened; it is asked
    // to write to it before it starts.
    project.createdConsole = createdConsole;
    HostWindow window(std::move(project));
    if (!window.create(L"Zelk", {10, 10}, {1280, 720})) {
      exitCode = 1;
    } else {
      window.setQuitOnClose(true);
      MSG message;
      while (GetMessageW(&message, nullptr, 0, 0) > 0) {
        TranslateMessage(&message);
        DispatchMessageW(&message);
        window.endIfDue();
      }
    }
    CoUninitialize();
    // The window object goes here: its job ends the processes it watched.
  }
  // Released last, so a copy waiting to restart starts only after all of this.
  guard.release();
  return exitCode;
}

}  // namespace zelk::host::win32
