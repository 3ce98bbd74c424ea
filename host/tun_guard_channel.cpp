#include "host/tun_guard_channel.h"

#include "host/channel_arguments.h"

namespace zelk::host {

void handleTunGuardCall(UdpGuard& guard, const engine::MethodCall& call,
                        std::unique_ptr<engine::MethodResult> result) {
  if (call.method == "disable") {
    guard.disable();
    result->success();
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
  if (auto failure = guard.enable(corePath, device, blockAll)) {
    result->error(kTunGuardFailedCode, *failure);
    return;
  }
  result->success();
}

}  // namespace zelk::host
