#include <windows.h>

#include <gtest/gtest.h>

#include "host/win32/windows_wfp_api.h"

namespace zelk::host::win32 {
namespace {

bool runsUnderWine() { return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr; }

TEST(WindowsUdpGuard, AFailedOpenIsReportedAndTheHostRunsOn) {
  WindowsWfpApi api;
  WfpUdpGuard guard(api);
  // Blocking everything needs no adapter, so the engine is the first thing asked.
  const std::uint32_t code = guard.enable(u"C:\\windows\\system32\\ping.exe", u"", true);
  if (runsUnderWine()) {
    // Wine has no filtering platform: the open answers 1764, and the calls
    // that would end the process there are never made.
    EXPECT_EQ(code, 1764u);
  }
  EXPECT_EQ(guard.isOn(), code == 0);
  if (code != 0) {
    EXPECT_TRUE(guard.corePath().empty()) << "a failure stores nothing";
  }
  guard.disable();
  EXPECT_FALSE(guard.isOn());
}

TEST(WindowsUdpGuard, UnknownAdaptersAreNotReady) {
  for (const std::u16string& alias :
       {std::u16string(), std::u16string(u"no such adapter"), std::u16string(300, u'x')}) {
    EXPECT_FALSE(isTunAdapterReady(alias));
  }
  WindowsWfpApi api;
  std::uint32_t index = 0;
  EXPECT_NE(api.interfaceIndex(u"no such adapter", index), 0u);
}

}  // namespace
}  // namespace zelk::host::win32
