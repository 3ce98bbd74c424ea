#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "engine/method_result.h"

namespace zelk::host {

// The platform's guard against traffic that bypasses the proxy core.
class UdpGuard {
 public:
  virtual ~UdpGuard() = default;
  // Installs the guard; the failure message when it cannot.
  virtual std::optional<std::string> enable(const std::string& corePath, const std::string& device,
                                            bool blockAll) = 0;
  virtual void disable() = 0;
  // The same, answered later: a guard that needs the user's consent or a
  // privileged helper must not hold the event loop meanwhile. `done` runs
  // exactly once, on the event loop.
  using EnableDone = std::function<void(std::optional<std::string> failure)>;
  virtual void enableAsync(const std::string& corePath, const std::string& device, bool blockAll,
                           EnableDone done) {
    done(enable(corePath, device, blockAll));
  }
  virtual void disableAsync(std::function<void()> done) {
    disable();
    done();
  }
  // Whether the adapter exists, is up and carries the route to the internet.
  virtual bool isTunReady(const std::string& device) = 0;
  // The sharing helper that the guard also permits (empty for none); an
  // errno-style code, 0 for success.
  virtual std::uint32_t setSharingHelper(const std::string& path) = 0;
  // The same, answered later (the guard may have to re-apply its rules).
  virtual void setSharingHelperAsync(const std::string& path, std::function<void(std::uint32_t code)> done) {
    done(setSharingHelper(path));
  }
  // The core's network-administration right where the core runs as the user
  // (Linux): granted to a copy of the core at `corePath` that root makes, and
  // taken back. Where the program itself gets the rights (Windows) there is
  // nothing to grant, and nothing to take back.
  virtual void grantCoreAsync(const std::string& corePath, EnableDone done) {
    (void)corePath;
    done(std::string(kCoreGrantUnsupportedMessage));
  }
  virtual void revokeCoreAsync(EnableDone done) { done(std::nullopt); }

  static constexpr const char* kCoreGrantUnsupportedMessage = "The core needs no grant on this system";
};

inline constexpr const char* kTunGuardArgumentsCode = "tun_guard_arguments";
inline constexpr const char* kTunGuardArgumentsMessage = "Missing TUN adapter or core path";
inline constexpr const char* kTunGuardFailedCode = "tun_guard_failed";

// "zelk/tun_guard": "enable", "isTunReady", "disable"; on Linux also
// "grantCore" (with "corePath") and "revokeCore".
void handleTunGuardCall(UdpGuard& guard, const engine::MethodCall& call,
                        std::unique_ptr<engine::MethodResult> result);

}  // namespace zelk::host
