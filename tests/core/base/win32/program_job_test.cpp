#include <gtest/gtest.h>

#include <windows.h>

#include <cstdlib>
#include <string>

#include "core/base/win32/program_job.h"

namespace zelk::win32 {
namespace {

// The roles this test program plays when it starts itself again.
constexpr const wchar_t* kRole = L"ZELK_PROGRAM_JOB_ROLE";

std::wstring ownPath() {
  wchar_t path[MAX_PATH] = {};
  GetModuleFileNameW(nullptr, path, MAX_PATH);
  return path;
}

bool hasRole(const wchar_t* role) {
  wchar_t value[32] = {};
  return GetEnvironmentVariableW(kRole, value, 32) > 0 && std::wstring(value) == role;
}

// Starts this test program in a role, running one case; stdout to `out`.
PROCESS_INFORMATION startRole(const wchar_t* role, const wchar_t* filter, HANDLE out) {
  SetEnvironmentVariableW(kRole, role);
  std::wstring command = L"\"" + ownPath() + L"\" --gtest_filter=" + filter;
  STARTUPINFOW si{};
  si.cb = sizeof si;
  if (out) {
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdOutput = out;
    si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  }
  PROCESS_INFORMATION pi{};
  CreateProcessW(nullptr, command.data(), nullptr, nullptr, out != nullptr, 0, nullptr, nullptr, &si, &pi);
  SetEnvironmentVariableW(kRole, nullptr);
  return pi;
}

// A stand-in core: runs until something ends it.
TEST(ProgramJobRole, Core) {
  if (!hasRole(L"core")) GTEST_SKIP() << "a role of the job case";
  WaitForSingleObject(GetCurrentProcess(), INFINITE);
}

// A stand-in app: starts a core, puts it into its job (and, as the host
// does, into a second job of the host's), reports the core's pid, then waits
// to be killed.
TEST(ProgramJobRole, App) {
  if (!hasRole(L"app")) GTEST_SKIP() << "a role of the job case";
  const PROCESS_INFORMATION core = startRole(L"core", L"ProgramJobRole.Core", nullptr);
  ASSERT_NE(core.hProcess, nullptr);
  ASSERT_EQ(endWithThisProgram(core.dwProcessId), 0u);
  // The host's job may take the same core later: jobs nest. (A plain job
  // here, so only ours can end the core.)
  HANDLE hostJob = CreateJobObjectW(nullptr, nullptr);
  const bool nested = AssignProcessToJobObject(hostJob, core.hProcess) != 0;
  std::printf("core=%lu nested=%d\n", core.dwProcessId, nested ? 1 : 0);
  std::fflush(stdout);
  WaitForSingleObject(GetCurrentProcess(), INFINITE);
}

TEST(ProgramJobTest, AKilledProgramLeavesNoCoreBehind) {
  if (hasRole(L"app") || hasRole(L"core")) GTEST_SKIP();
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE readEnd = nullptr;
  HANDLE writeEnd = nullptr;
  ASSERT_TRUE(CreatePipe(&readEnd, &writeEnd, &inherit, 0));
  SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
  const PROCESS_INFORMATION app = startRole(L"app", L"ProgramJobRole.App", writeEnd);
  CloseHandle(writeEnd);
  ASSERT_NE(app.hProcess, nullptr);

  std::string output;
  unsigned long corePid = 0;
  int nested = -1;
  while (output.find("nested=") == std::string::npos ||
         output.find('\n', output.find("nested=")) == std::string::npos) {
    char buffer[512];
    DWORD n = 0;
    if (!ReadFile(readEnd, buffer, sizeof buffer, &n, nullptr) || n == 0) break;
    output.append(buffer, n);
  }
  const auto at = output.find("core=");
  ASSERT_NE(at, std::string::npos) << output;
  ASSERT_EQ(std::sscanf(output.c_str() + at, "core=%lu nested=%d", &corePid, &nested), 2) << output;
  EXPECT_EQ(nested, 1);
  HANDLE core = OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, corePid);
  ASSERT_NE(core, nullptr);
  EXPECT_EQ(WaitForSingleObject(core, 0), DWORD(WAIT_TIMEOUT)) << "the core runs while the app does";

  // The app dies without a word; its core must go with it.
  TerminateProcess(app.hProcess, 9);
  WaitForSingleObject(app.hProcess, INFINITE);
  const DWORD ended = WaitForSingleObject(core, 20000);
  if (ended != WAIT_OBJECT_0) TerminateProcess(core, 1);
  EXPECT_EQ(ended, DWORD(WAIT_OBJECT_0)) << "the core outlived the killed app";
  CloseHandle(core);
  CloseHandle(readEnd);
  CloseHandle(app.hThread);
  CloseHandle(app.hProcess);
}

}  // namespace
}  // namespace zelk::win32
