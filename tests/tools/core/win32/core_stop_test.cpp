#include <gtest/gtest.h>

#include <windows.h>
#include <winsock2.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "tools/core/win32/wide_text.h"

namespace zelk::standin::sys {
namespace {

// A free loopback port, as the app picks its own.
uint16_t freePort() {
  WSADATA data{};
  WSAStartup(MAKEWORD(2, 2), &data);
  const SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  int len = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::closesocket(s);
  WSACleanup();
  return ntohs(a.sin_port);
}

// What QProcess::terminate() does on Windows (qprocess_win.cpp): WM_CLOSE to
// every top-level window of the process and to its main thread.
BOOL CALLBACK closeWindowsOf(HWND hwnd, LPARAM pid) {
  DWORD owner = 0;
  GetWindowThreadProcessId(hwnd, &owner);
  if (owner == DWORD(pid)) PostMessageW(hwnd, WM_CLOSE, 0, 0);
  return TRUE;
}

void terminateAsQProcessDoes(const PROCESS_INFORMATION& pi) {
  EnumWindows(closeWindowsOf, LPARAM(pi.dwProcessId));
  PostThreadMessageW(pi.dwThreadId, WM_CLOSE, 0, 0);
}

// A program started as the app's runtime starts it: its output on a pipe that
// a thread of the test reads, its input (when given) written and closed. The
// program is ended (if it still runs) when the object goes.
struct Started {
  PROCESS_INFORMATION pi{};
  HANDLE output = nullptr;
  std::thread reader;
  std::mutex lock;
  std::condition_variable grew;
  std::string text;
  bool ended = false;

  ~Started() {
    if (pi.hProcess) {
      TerminateProcess(pi.hProcess, 1);
      WaitForSingleObject(pi.hProcess, 5000);
    }
    // The child's end of the pipe is gone with it: the reader sees the end.
    if (reader.joinable()) reader.join();
    if (output) CloseHandle(output);
    if (pi.hThread) CloseHandle(pi.hThread);
    if (pi.hProcess) CloseHandle(pi.hProcess);
  }
  std::string seen() {
    std::lock_guard<std::mutex> hold(lock);
    return text;
  }
};

bool launch(std::wstring command, const std::wstring& dir, const std::string& input, Started* run) {
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE writeEnd = nullptr;
  HANDLE inputRead = nullptr;
  HANDLE inputWrite = nullptr;
  if (!CreatePipe(&run->output, &writeEnd, &inherit, 0) || !CreatePipe(&inputRead, &inputWrite, &inherit, 0))
    return false;
  SetHandleInformation(run->output, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(inputWrite, HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdOutput = writeEnd;
  si.hStdError = writeEnd;
  si.hStdInput = inputRead;
  const bool started =
      CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE,
                     CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT, nullptr, dir.c_str(), &si, &run->pi) != 0;
  CloseHandle(writeEnd);
  CloseHandle(inputRead);
  DWORD written = 0;
  if (started && !input.empty()) WriteFile(inputWrite, input.data(), DWORD(input.size()), &written, nullptr);
  CloseHandle(inputWrite);
  if (!started) return false;
  run->reader = std::thread([run] {
    char buffer[4096];
    DWORD n = 0;
    while (ReadFile(run->output, buffer, sizeof buffer, &n, nullptr) && n > 0) {
      std::lock_guard<std::mutex> hold(run->lock);
      run->text.append(buffer, n);
      run->grew.notify_all();
    }
    std::lock_guard<std::mutex> hold(run->lock);
    run->ended = true;
    run->grew.notify_all();
  });
  return true;
}

// Waits until every phrase has come, the output ends or a generous limit
// passes.
bool readUntil(Started& run, std::initializer_list<const char*> phrases) {
  const auto allThere = [&] {
    for (const char* phrase : phrases)
      if (run.text.find(phrase) == std::string::npos) return false;
    return true;
  };
  std::unique_lock<std::mutex> hold(run.lock);
  run.grew.wait_for(hold, std::chrono::seconds(30), [&] { return allThere() || run.ended; });
  return allThere();
}

// The app's wait between QProcess::terminate() and QProcess::kill()
// (MihomoProcessRuntime::kTerminateWait), and the code Qt's kill() gives the
// process it ends (TerminateProcess in qprocess_win.cpp).
constexpr DWORD kAppGraceMs = 5000;
constexpr UINT kQtKillCode = 0xf291;

// Stops the program as the app does and checks that it ended by itself with
// code 0: what the app sees of a clean stop. One that outlasts the grace is
// killed, as the app kills it, and fails the case. How long the stop took is
// printed as a figure, not judged (under Wine on a busy machine it says little
// of Windows).
void expectCleanStop(Started& run, const char* what) {
  const auto asked = std::chrono::steady_clock::now();
  terminateAsQProcessDoes(run.pi);
  const DWORD waited = WaitForSingleObject(run.pi.hProcess, kAppGraceMs);
  const auto took =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked).count();
  std::printf("%s stopped %lld ms after the request (the app's grace: %lu ms)\n", what,
              static_cast<long long>(took), static_cast<unsigned long>(kAppGraceMs));
  ::testing::Test::RecordProperty("stop_ms", std::to_string(took));
  if (waited != WAIT_OBJECT_0) {
    TerminateProcess(run.pi.hProcess, kQtKillCode);
    WaitForSingleObject(run.pi.hProcess, 5000);
  }
  ASSERT_EQ(waited, DWORD(WAIT_OBJECT_0))
      << what << " was still running after the app's grace, so the app kills it:\n"
      << run.seen();
  DWORD code = 1;
  GetExitCodeProcess(run.pi.hProcess, &code);
  EXPECT_EQ(code, 0u) << what << " ended with another code than a clean stop's:\n" << run.seen();
}

std::wstring freshFolder(const wchar_t* name) {
  wchar_t tempRoot[MAX_PATH] = {};
  GetTempPathW(MAX_PATH, tempRoot);
  const std::wstring dir = std::wstring(tempRoot) + name + std::to_wstring(GetCurrentProcessId());
  CreateDirectoryW(dir.c_str(), nullptr);
  return dir;
}

// The Windows build of our core, started as the app starts it and stopped as
// the app stops it. The program to run comes from ZELK_WIN_CORE_EXE (the
// program tree's mihomo.exe, with its DLLs on the search path). Under the
// ignore-sigterm switch it says so and keeps running, as the Linux build does.
TEST(CoreStopTest, TheCoreEndsByItselfWithCodeZeroWithinTheAppsGrace) {
  const char* exe = std::getenv("ZELK_WIN_CORE_EXE");
  if (!exe || !*exe) GTEST_SKIP() << "ZELK_WIN_CORE_EXE names no core program";
  const std::wstring dir = freshFolder(L"zelk-core-stop-");
  const std::wstring config = dir + L"\\config.yaml";
  for (const bool refuse : {false, true}) {
    SCOPED_TRACE(refuse ? "ignore-sigterm" : "plain");
    {
      std::ofstream out(config.c_str());
      out << "{\n  \"mixed-port\": " << freePort() << ",\n  \"bind-address\": \"127.0.0.1\",\n"
          << "  \"mode\": \"rule\",\n  \"external-controller\": \"127.0.0.1:" << freePort() << "\",\n"
          << "  \"proxies\": [],\n  \"proxy-groups\": [],\n  \"rules\": [\"MATCH,DIRECT\"]\n}\n";
    }
    // The child inherits this environment.
    SetEnvironmentVariableW(L"ZELK_STANDIN_FAULTS", refuse ? L"ignore-sigterm" : nullptr);
    Started run;
    const bool launched =
        launch(L"\"" + fromUtf8(exe) + L"\" -d \"" + dir + L"\" -f \"" + config + L"\"", dir, {}, &run);
    SetEnvironmentVariableW(L"ZELK_STANDIN_FAULTS", nullptr);
    ASSERT_TRUE(launched) << GetLastError();
    // Ready once both listeners are up, as the app waits for them.
    ASSERT_TRUE(readUntil(run, {"Mixed(http+socks) proxy listening at", "RESTful API listening at"}))
        << run.seen();
    if (!refuse) {
      expectCleanStop(run, "core");
      continue;
    }
    terminateAsQProcessDoes(run.pi);
    EXPECT_TRUE(readUntil(run, {"standin: SIGTERM ignored"})) << run.seen();
    EXPECT_EQ(WaitForSingleObject(run.pi.hProcess, 0), DWORD(WAIT_TIMEOUT)) << "the core ended";
  }
  DeleteFileW(config.c_str());
  RemoveDirectoryW(dir.c_str());
}

// The sharing core the same way: the runtime hands it its document on standard
// input and stops it with QProcess::terminate(). ZELK_WIN_SHARE_EXE names it.
TEST(CoreStopTest, TheSharingCoreEndsByItselfWithCodeZeroWithinTheAppsGrace) {
  const char* exe = std::getenv("ZELK_WIN_SHARE_EXE");
  if (!exe || !*exe) GTEST_SKIP() << "ZELK_WIN_SHARE_EXE names no sharing core";
  const std::wstring dir = freshFolder(L"zelk-share-stop-");
  // A tunnel to a port nobody holds: the core keeps dialing and stays up.
  const std::string document =
      "{\"outbounds\":[{\"tag\":\"block\",\"protocol\":\"blackhole\"},"
      "{\"tag\":\"channel\",\"protocol\":\"vless\",\"settings\":{\"address\":\"127.0.0.1\",\"port\":" +
      std::to_string(freePort()) +
      ",\"id\":\"11111111-2222-3333-4444-555555555555\",\"reverse\":{\"tag\":\"share-in\"}}}],"
      "\"routing\":{\"rules\":[{\"inboundTag\":[\"share-in\"],\"outboundTag\":\"block\"}]}}";
  Started run;
  ASSERT_TRUE(launch(L"\"" + fromUtf8(exe) + L"\" run -c stdin:", dir, document, &run)) << GetLastError();
  ASSERT_TRUE(readUntil(run, {"sharing core started"})) << run.seen();
  expectCleanStop(run, "sharing core");
  RemoveDirectoryW(dir.c_str());
}

}  // namespace
}  // namespace zelk::standin::sys
