#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "engine/method_result.h"
#include "host/tun_guard_channel.h"

namespace zelk::host {

// Processes handed over here end when the host ends, however it ends.
class ProcessJob {
 public:
  virtual ~ProcessJob() = default;
  // An errno-style code, 0 for success.
  virtual std::uint32_t watch(std::int32_t pid) = 0;
};

// What the platform knows about sharing: the maker's background service and
// the physical network the computer uses now.
class SharingSystem {
 public:
  virtual ~SharingSystem() = default;
  // Whether the background service is installed; nothing when that cannot be told.
  virtual std::optional<bool> backgroundServiceInstalled() = 0;
  // {"name", "signature", "ipv4", "ipv6"} of the physical adapter with the best
  // default route; the empty map when there is none.
  virtual engine::ChannelMap physicalNetwork() = 0;
};

// The native services behind "zelk/network_sharing".
struct NetworkSharingServices {
  ProcessJob& job;
  UdpGuard& guard;
  SharingSystem& system;
  // The sharing helper beside the program, which the UDP guard permits while
  // sharing is on.
  std::string sharingHelperPath;
};

inline constexpr const char* kServiceStatusCode = "service_status_failed";
inline constexpr const char* kServiceStatusMessage = "Cannot inspect the background service";
inline constexpr const char* kNetworkSharingCode = "network_sharing";
#ifdef _WIN32
inline constexpr const char* kNetworkSharingFailedPrefix = "Windows sharing setup failed: ";
#else
// Elsewhere the failure is the system's, not Windows'.
inline constexpr const char* kNetworkSharingFailedPrefix = "Sharing setup failed: ";
#endif
// The code of an argument the host cannot use, the same on every platform.
inline constexpr std::uint32_t kInvalidParameterCode = 87;

// "zelk/network_sharing": "backgroundServiceInstalled", "physicalNetwork",
// "watchProcess" and "setEnabled".
void handleNetworkSharingCall(NetworkSharingServices& services, const engine::MethodCall& call,
                              std::unique_ptr<engine::MethodResult> result);

}  // namespace zelk::host
