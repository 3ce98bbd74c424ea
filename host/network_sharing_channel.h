#pragma once

#include <cstdint>
#include <memory>

#include "engine/method_channel.h"
#include "host/tun_guard_channel.h"

namespace zelk::host {

// Processes handed over here end when the host ends, however it ends.
class ProcessJob {
 public:
  virtual ~ProcessJob() = default;
  // An errno-style code, 0 for success.
  virtual std::uint32_t watch(std::int32_t pid) = 0;
};

inline constexpr const char* kNetworkSharingCode = "network_sharing";
inline constexpr const char* kNetworkSharingFailedPrefix = "Windows sharing setup failed: ";
// The code of an argument the host cannot use, the same on every platform.
inline constexpr std::uint32_t kInvalidParameterCode = 87;

// "zelk/network_sharing": "watchProcess" and "setEnabled" (the sharing helper
// beside the core in the program's folder becomes a permitted application of
// the UDP guard).
void handleNetworkSharingCall(ProcessJob& job, UdpGuard& guard, const std::string& sharingHelperPath,
                              const engine::MethodCall& call, std::unique_ptr<engine::MethodResult> result);

}  // namespace zelk::host
