#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "engine/method_result.h"

namespace zelk::host {

// The platform's way to keep the system awake.
class PowerRequestBackend {
 public:
  // An errno-style code, 0 once the request is held.
  using Done = std::function<void(std::uint32_t code)>;
  virtual ~PowerRequestBackend() = default;
  // Asks for the request without blocking the event loop; `done` runs once
  // with the outcome, possibly before this returns. No call after the
  // backend is gone.
  virtual void acquire(Done done) = 0;
  virtual void release() = 0;
};

// Holds at most one power request: asking twice keeps the one request, and a
// failure leaves nothing half-held, so the next request starts afresh. A
// request turned off while it is on its way is released as soon as it is
// granted.
class PowerRequestKeeper {
 public:
  using Done = PowerRequestBackend::Done;
  explicit PowerRequestKeeper(PowerRequestBackend& backend) : m_backend(backend) {}
  ~PowerRequestKeeper();
  PowerRequestKeeper(const PowerRequestKeeper&) = delete;
  PowerRequestKeeper& operator=(const PowerRequestKeeper&) = delete;

  // `done` gets 0 once the wish holds, or the error code of a failed request.
  void setNeeded(bool needed, Done done = {});
  bool isHeld() const { return m_held; }
  bool isAcquiring() const { return m_acquiring; }

 private:
  void acquired(std::uint32_t code);

  PowerRequestBackend& m_backend;
  bool m_held = false;
  bool m_acquiring = false;
  bool m_wanted = false;
  std::vector<Done> m_waiting;
  std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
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
