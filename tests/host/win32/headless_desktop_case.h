#pragma once

// A test case that makes windows, under Wine without an X server: it runs
// again in a process of its own on a headless desktop (headless_desktop.h).
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "tests/host/win32/headless_desktop.h"

namespace zelk::host::win32 {

// Wine picks a process's display driver once, from the desktop it starts
// on: a test that creates windows runs again in a process started there.
// The child's exit code (0 when the test passed).
inline DWORD runThisTest(const HeadlessDesktop& desktop) {
  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  wchar_t exe[MAX_PATH] = {};
  GetModuleFileNameW(nullptr, exe, MAX_PATH);
  const std::string filter = std::string(test->test_suite_name()) + "." + test->name();
  std::wstring line =
      L"\"" + std::wstring(exe) + L"\" --gtest_filter=" + std::wstring(filter.begin(), filter.end());
  SetEnvironmentVariableW(L"ZELK_TEST_DESKTOP", desktop.name().c_str());
  HANDLE process = desktop.start(line, true);
  SetEnvironmentVariableW(L"ZELK_TEST_DESKTOP", nullptr);
  if (process == nullptr) return GetLastError();
  DWORD code = 99;
  if (WaitForSingleObject(process, 120'000) == WAIT_OBJECT_0) GetExitCodeProcess(process, &code);
  CloseHandle(process);
  return code;
}

// Under Wine without an X server, a test that creates windows runs again in
// a child process on a headless desktop; true when it did (the caller then
// returns).
inline bool ranOnHeadlessDesktop() {
  if (!HeadlessDesktop::needed() || HeadlessDesktop::inside()) return false;
  HeadlessDesktop desktop;
  EXPECT_FALSE(desktop.name().empty()) << "no desktop for the windows";
  if (!desktop.name().empty()) {
    EXPECT_EQ(runThisTest(desktop), 0u);
  }
  return true;
}

}  // namespace zelk::host::win32
