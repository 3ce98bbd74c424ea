#pragma once

#include <cstdint>
#include <memory>

#include "engine/method_channel.h"

namespace zelk::host {

// The platform's way to keep the system awake.
class PowerRequestBackend {
 public:
  virtual ~PowerRequestBackend() = default;
  // An errno-style code, 0 once the request is held.
  virtual std::uint32_t acquire() = 0;
  virtual void release() = 0;
};

// Holds at most one power request: asking twice keeps the one request, and a
// failure leaves nothing half-held, so the next request starts afresh.
class PowerRequestKeeper {
 public:
  explicit PowerRequestKeeper(PowerRequestBackend& backend) : m_backend(backend) {}
  ~PowerRequestKeeper() { setNeeded(false); }

  std::uint32_t setNeeded(bool needed);
  bool isHeld() const { return m_held; }

 private:
  PowerRequestBackend& m_backend;
  bool m_held = false;
};

inline constexpr const char* kPowerArgumentsCode = "power_arguments";
inline constexpr const char* kPowerArgumentsMessage = "Expected a boolean";
inline constexpr const char* kPowerRequestCode = "power_request";
#ifdef _WIN32
inline constexpr const char* kPowerRequestFailedPrefix = "Windows power request failed: ";
#else
inline constexpr const char* kPowerRequestFailedPrefix = "Power request failed: ";
#endif

// "zelk/network_power": "setNeeded".
void handleNetworkPowerCall(PowerRequestKeeper& keeper, const engine::MethodCall& call,
                            std::unique_ptr<engine::MethodResult> result);

}  // namespace zelk::host
