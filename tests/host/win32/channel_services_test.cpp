#include <windows.h>

#include <gtest/gtest.h>

#include "host/win32/windows_channel_services.h"
#include "host/win32/windows_power_backend.h"
#include "host/win32/windows_sharing_system.h"
#include "host/win32/windows_wfp_api.h"
#include "tests/host/method_answer.h"

namespace zelk::host::win32 {
namespace {

using engine::ChannelMap;
using engine::ChannelValue;
using engine::MethodCall;
using engine::MethodReply;

bool underWine() { return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr; }

// The services of one host window.
struct WindowsServices {
  WindowsWfpApi api;
  WfpUdpGuard wfpGuard{api};
  WindowsTunGuard guard{wfpGuard};
  win32::ProcessJob processJob;
  WindowsProcessJob job{processJob};
  WindowsSharingSystem system;
  NetworkSharingServices sharing{job, guard, system, narrowUtf16(sharingHelperPath().value_or(u""))};

  MethodReply tunGuard(MethodCall call) {
    return answer(
        [this](const MethodCall& c, auto result) { handleTunGuardCall(guard, c, std::move(result)); },
        std::move(call));
  }
  MethodReply networkSharing(MethodCall call) {
    return answer(
        [this](const MethodCall& c, auto result) { handleNetworkSharingCall(sharing, c, std::move(result)); },
        std::move(call));
  }
};

TEST(WindowsChannels, TunGuardRepliesAndRunsOnWithoutAFilteringPlatform) {
  WindowsServices services;
  const MethodReply enable = services.tunGuard(
      {"enable", ChannelMap{{"corePath", "C:\\windows\\system32\\ping.exe"}, {"blockAll", true}}});
  if (underWine()) {
    EXPECT_EQ(enable.kind, MethodReply::Kind::Error);
    EXPECT_EQ(enable.code, "tun_guard_failed");
    EXPECT_EQ(enable.message, "Windows UDP protection failed: 1764");
    EXPECT_FALSE(enable.details.has_value());
  }
  const MethodReply missing = services.tunGuard({"enable", ChannelMap{{"corePath", "C:\\core.exe"}}});
  EXPECT_EQ(missing.code, "tun_guard_arguments");
  EXPECT_EQ(missing.message, "Missing TUN adapter or core path");
  const MethodReply ready = services.tunGuard({"isTunReady", ChannelMap{{"device", "no such adapter"}}});
  ASSERT_EQ(ready.kind, MethodReply::Kind::Success);
  EXPECT_EQ(ready.value, ChannelValue(false));
  EXPECT_EQ(services.tunGuard({"disable", {}}).kind, MethodReply::Kind::Success);
}

TEST(WindowsChannels, NetworkSharingAnswersEveryMethod) {
  WindowsServices services;
  const MethodReply installed = services.networkSharing({"backgroundServiceInstalled", {}});
  ASSERT_EQ(installed.kind, MethodReply::Kind::Success);
  EXPECT_EQ(installed.value, ChannelValue(false));

  const MethodReply network = services.networkSharing({"physicalNetwork", {}});
  ASSERT_EQ(network.kind, MethodReply::Kind::Success);
  const ChannelMap* map = network.value.asMap();
  ASSERT_NE(map, nullptr);
  EXPECT_TRUE(map->empty() || map->size() == 4u);

  for (const ChannelValue& pid : {ChannelValue(std::int32_t{0}), ChannelValue(std::int32_t{-4}),
                                  ChannelValue(std::int64_t{4}), ChannelValue("4")}) {
    const MethodReply watch = services.networkSharing({"watchProcess", pid});
    EXPECT_EQ(watch.code, "network_sharing");
    EXPECT_EQ(watch.message, "Windows sharing setup failed: 87");
  }
  EXPECT_EQ(services.networkSharing({"setEnabled", ChannelValue("yes")}).message,
            "Windows sharing setup failed: 87");

  // While the guard is off the helper is only remembered.
  EXPECT_EQ(services.networkSharing({"setEnabled", true}).kind, MethodReply::Kind::Success);
  const std::u16string helper = services.wfpGuard.sharingHelperPath();
  EXPECT_TRUE(helper.ends_with(u"\\zelk-share.exe"));
  EXPECT_GT(helper.size(), 15u);
  EXPECT_EQ(services.networkSharing({"setEnabled", false}).kind, MethodReply::Kind::Success);
  EXPECT_TRUE(services.wfpGuard.sharingHelperPath().empty());
  EXPECT_EQ(services.networkSharing({"other", {}}).kind, MethodReply::Kind::NotImplemented);
}

TEST(WindowsChannels, PowerRequestOrItsErrorCode) {
  WindowsPowerBackend backend;
  host::PowerRequestKeeper keeper(backend);
  const auto power = [&](ChannelValue argument) {
    return answer(
        [&](const MethodCall& c, auto result) { handleNetworkPowerCall(keeper, c, std::move(result)); },
        {"setNeeded", std::move(argument)});
  };
  const MethodReply on = power(true);
  if (underWine()) {
    // Wine does not implement power requests: nothing may stay half-held.
    EXPECT_EQ(on.code, "power_request");
    EXPECT_EQ(on.message, "Windows power request failed: 120");
    EXPECT_FALSE(backend.isHeld());
  } else {
    EXPECT_EQ(on.kind, MethodReply::Kind::Success);
    EXPECT_TRUE(backend.isHeld());
  }
  EXPECT_EQ(power(false).kind, MethodReply::Kind::Success);
  EXPECT_FALSE(backend.isHeld());
  const MethodReply wrong = power("yes");
  EXPECT_EQ(wrong.code, "power_arguments");
  EXPECT_EQ(wrong.message, "Expected a boolean");
}

TEST(WindowsChannels, PhysicalNetworkMap) {
  EXPECT_TRUE(physicalNetworkMap(std::nullopt).empty());
  const ChannelMap map =
      physicalNetworkMap(PhysicalNetwork{"Wi-Fi", "Wi-Fi|192.168.1.1|192.168.1.5", true, false});
  EXPECT_EQ(map, (ChannelMap{{"name", "Wi-Fi"},
                             {"signature", "Wi-Fi|192.168.1.1|192.168.1.5"},
                             {"ipv4", true},
                             {"ipv6", false}}));
}

TEST(WindowsChannels, TextConversions) {
  EXPECT_EQ(widenText("C:\\核心\\mihomo.exe"), u"C:\\核心\\mihomo.exe");
  EXPECT_EQ(narrowUtf16(u"C:\\核心"), "C:\\核心");
  EXPECT_EQ(narrowUtf16(std::u16string(1, char16_t{0xD800})), "\xEF\xBF\xBD") << "an unpaired surrogate";
  EXPECT_EQ(widenText(""), u"");
}

}  // namespace
}  // namespace zelk::host::win32
