#include "host/tun_guard_channel.h"

#include "host/channel_arguments.h"

namespace zelk::host {

void handleTunGuardCall(UdpGuard& guard, const engine::MethodCall& call,
                        std::unique_ptr<engine::MethodResult> result) {
  if (call.method == "disable") {
    // std::function needs a copyable target: the result is shared.
    std::shared_ptr<engine::MethodResult> pending(std::move(result));
    guard.disableAsync([pending]() { pending->success(); });
    return;
  }
  if (call.method == "revokeCore" || call.method == "grantCore") {
    std::shared_ptr<engine::MethodResult> pending(std::move(result));
    const auto answer = [pending](std::optional<std::string> failure) {
      if (failure) {
        pending->error(kTunGuardFailedCode, *failure);
      } else {
        pending->success();
      }
    };
    if (call.method == "revokeCore") {
      guard.revokeCoreAsync(answer);
      return;
    }
    const std::string corePath = readStrictTextArgument(call.arguments, "corePath");
    if (corePath.empty()) {
      pending->error(kTunGuardArgumentsCode, kTunGuardArgumentsMessage);
      return;
    }
    guard.grantCoreAsync(corePath, answer);
    return;
  }
  if (call.method != "enable" && call.method != "isTunReady") {
    result->notImplemented();
    return;
  }
  const std::string corePath = readStrictTextArgument(call.arguments, "corePath");
  const std::string device = readStrictTextArgument(call.arguments, "device");
  if (call.method == "isTunReady") {
    result->success(guard.isTunReady(device));
    return;
  }
  const engine::ChannelValue* blockAllValue = findArgument(call.arguments, "blockAll");
  const bool blockAll =
      blockAllValue != nullptr && blockAllValue->asBool() != nullptr && *blockAllValue->asBool();
  if (corePath.empty() || (device.empty() && !blockAll)) {
    result->error(kTunGuardArgumentsCode, kTunGuardArgumentsMessage);
    return;
  }
  std::shared_ptr<engine::MethodResult> pending(std::move(result));
  guard.enableAsync(corePath, device, blockAll, [pending](std::optional<std::string> failure) {
    if (failure) {
      pending->error(kTunGuardFailedCode, *failure);
    } else {
      pending->success();
    }
  });
}

}  // namespace zelk::host
