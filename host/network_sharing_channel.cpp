#include "host/network_sharing_channel.h"

namespace zelk::host {

namespace {

void replyCode(std::uint32_t code, engine::MethodResult& result) {
  if (code == 0) {
    result.success();
  } else {
    result.error(kNetworkSharingCode, kNetworkSharingFailedPrefix + std::to_string(code));
  }
}

}  // namespace

void handleNetworkSharingCall(ProcessJob& job, UdpGuard& guard, const std::string& sharingHelperPath,
                              const engine::MethodCall& call, std::unique_ptr<engine::MethodResult> result) {
  if (call.method == "watchProcess") {
    // Only a 32-bit integer counts: a 64-bit one is refused even when small.
    const std::int32_t* pid = call.arguments.asInt32();
    replyCode(pid == nullptr || *pid < 1 ? kInvalidParameterCode : job.watch(*pid), *result);
    return;
  }
  if (call.method == "setEnabled") {
    const bool* enabled = call.arguments.asBool();
    if (enabled == nullptr || sharingHelperPath.empty()) {
      replyCode(kInvalidParameterCode, *result);
      return;
    }
    replyCode(guard.setSharingHelper(*enabled ? sharingHelperPath : std::string()), *result);
    return;
  }
  result->notImplemented();
}

}  // namespace zelk::host
