#include <windows.h>

#include <gtest/gtest.h>

#include "host/win32/power_request_keeper.h"
#include "host/win32/process_job.h"

namespace zelk::host::win32 {
namespace {

// A process that would run for a minute: the stand-in for the proxy core.
PROCESS_INFORMATION startLongProcess() {
  wchar_t command[] = L"ping.exe -n 60 127.0.0.1";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  EXPECT_TRUE(CreateProcessW(nullptr, command, nullptr, nullptr, FALSE, DETACHED_PROCESS, nullptr, nullptr,
                             &startup, &info));
  return info;
}

TEST(ProcessJob, ClosingTheJobEndsWatchedProcesses) {
  PROCESS_INFORMATION watched = startLongProcess();
  PROCESS_INFORMATION other = startLongProcess();
  {
    ProcessJob job;
    EXPECT_EQ(job.watch(static_cast<std::int32_t>(watched.dwProcessId)), 0u);
    EXPECT_TRUE(job.exists());
    EXPECT_EQ(WaitForSingleObject(watched.hProcess, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  }
  EXPECT_EQ(WaitForSingleObject(watched.hProcess, 5000), static_cast<DWORD>(WAIT_OBJECT_0));
  EXPECT_EQ(WaitForSingleObject(other.hProcess, 0), static_cast<DWORD>(WAIT_TIMEOUT))
      << "only watched ones end";
  TerminateProcess(other.hProcess, 0);
  for (auto* info : {&watched, &other}) {
    CloseHandle(info->hProcess);
    CloseHandle(info->hThread);
  }
}

TEST(ProcessJob, ProcessThatIsGoneIsAnError) {
  PROCESS_INFORMATION ended = startLongProcess();
  TerminateProcess(ended.hProcess, 0);
  WaitForSingleObject(ended.hProcess, 5000);
  CloseHandle(ended.hThread);
  CloseHandle(ended.hProcess);  // the id names no process now
  ProcessJob job;
  EXPECT_NE(job.watch(static_cast<std::int32_t>(ended.dwProcessId)), 0u);
}

TEST(PowerRequestKeeper, HoldsOneRequestOrNothing) {
  PowerRequestKeeper keeper;
  EXPECT_EQ(keeper.setNeeded(false), 0u) << "releasing nothing succeeds";
  const std::uint32_t code = keeper.setNeeded(true);
  // Wine does not implement power requests (error 120); then nothing may be held.
  EXPECT_EQ(keeper.isHeld(), code == 0);
  if (code == 0) {
    EXPECT_EQ(keeper.setNeeded(true), 0u);
    EXPECT_TRUE(keeper.isHeld());
  }
  EXPECT_EQ(keeper.setNeeded(false), 0u);
  EXPECT_FALSE(keeper.isHeld());
}

}  // namespace
}  // namespace zelk::host::win32
