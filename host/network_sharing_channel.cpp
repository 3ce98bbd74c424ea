#include "host/network_sharing_channel.h"

#include <memory>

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

void handleNetworkSharingCall(NetworkSharingServices& services, const engine::MethodCall& call,
                              std::unique_ptr<engine::MethodResult> result) {
  if (call.method == "backgroundServiceInstalled") {
    if (const std::optional<bool> installed = services.system.backgroundServiceInstalled()) {
      result->success(*installed);
    } else {
      result->error(kServiceStatusCode, kServiceStatusMessage);
    }
    return;
  }
  if (call.method == "physicalNetwork") {
    result->success(services.system.physicalNetwork());
    return;
  }
  if (call.method == "watchProcess") {
    // Only a 32-bit integer counts: a 64-bit one is refused even when small.
    const std::int32_t* pid = call.arguments.asInt32();
    replyCode(pid == nullptr || *pid < 1 ? kInvalidParameterCode : services.job.watch(*pid), *result);
    return;
  }
  if (call.method == "setEnabled") {
    const bool* enabled = call.arguments.asBool();
    if (enabled == nullptr || services.sharingHelperPath.empty()) {
      replyCode(kInvalidParameterCode, *result);
      return;
    }
    services.guard.setSharingHelperAsync(*enabled ? services.sharingHelperPath : std::string(),
                                         [result = std::shared_ptr<engine::MethodResult>(std::move(result))](
                                             std::uint32_t code) { replyCode(code, *result); });
    return;
  }
  result->notImplemented();
}

}  // namespace zelk::host
