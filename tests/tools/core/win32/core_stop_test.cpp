#include <gtest/gtest.h>

#include <windows.h>
#include <winsock2.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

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

// The Windows build of our core, started as the app starts it and stopped as
// the app stops it. The program to run comes from ZELK_WIN_CORE_EXE (the
// program tree's mihomo.exe, with its DLLs on the search path).
TEST(CoreStopTest, TheCoreEndsWithCodeZeroWithinOneSecondOfQProcessTerminate) {
  const char* exe = std::getenv("ZELK_WIN_CORE_EXE");
  if (!exe || !*exe) GTEST_SKIP() << "ZELK_WIN_CORE_EXE names no core program";

  wchar_t tempRoot[MAX_PATH] = {};
  GetTempPathW(MAX_PATH, tempRoot);
  const std::wstring dir =
      std::wstring(tempRoot) + L"zelk-core-stop-" + std::to_wstring(GetCurrentProcessId());
  CreateDirectoryW(dir.c_str(), nullptr);
  const std::wstring config = dir + L"\\config.yaml";
  {
    std::ofstream out(config.c_str());
    out << "{\n  \"mixed-port\": " << freePort() << ",\n  \"bind-address\": \"127.0.0.1\",\n"
        << "  \"mode\": \"rule\",\n  \"external-controller\": \"127.0.0.1:" << freePort() << "\",\n"
        << "  \"proxies\": [],\n  \"proxy-groups\": [],\n  \"rules\": [\"MATCH,DIRECT\"]\n}\n";
  }

  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE readEnd = nullptr;
  HANDLE writeEnd = nullptr;
  ASSERT_TRUE(CreatePipe(&readEnd, &writeEnd, &inherit, 0));
  SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdOutput = writeEnd;
  si.hStdError = writeEnd;
  si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  std::wstring command = L"\"" + fromUtf8(exe) + L"\" -d \"" + dir + L"\" -f \"" + config + L"\"";
  PROCESS_INFORMATION pi{};
  ASSERT_TRUE(CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE,
                             CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT, nullptr, dir.c_str(), &si, &pi))
      << GetLastError();
  CloseHandle(writeEnd);

  // Ready once both listeners are up, as the app waits for them.
  std::string output;
  const auto readyBy = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (output.find("Mixed(http+socks) proxy listening at") == std::string::npos ||
         output.find("RESTful API listening at") == std::string::npos) {
    ASSERT_LT(std::chrono::steady_clock::now(), readyBy) << output;
    char buffer[4096];
    DWORD n = 0;
    if (!ReadFile(readEnd, buffer, sizeof buffer, &n, nullptr) || n == 0) break;
    output.append(buffer, n);
  }
  ASSERT_NE(output.find("RESTful API listening at"), std::string::npos) << output;

  const auto asked = std::chrono::steady_clock::now();
  terminateAsQProcessDoes(pi);
  const DWORD waited = WaitForSingleObject(pi.hProcess, 5000);
  const auto took =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked).count();
  std::printf("core stopped %lld ms after the request\n", static_cast<long long>(took));
  RecordProperty("stop_ms", std::to_string(took));
  if (waited != WAIT_OBJECT_0) TerminateProcess(pi.hProcess, 1);
  DWORD code = 1;
  GetExitCodeProcess(pi.hProcess, &code);
  EXPECT_EQ(waited, WAIT_OBJECT_0);
  EXPECT_LT(took, 1000);
  EXPECT_EQ(code, 0u);
  CloseHandle(readEnd);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  DeleteFileW(config.c_str());
  RemoveDirectoryW(dir.c_str());
}

}  // namespace
}  // namespace zelk::standin::sys
