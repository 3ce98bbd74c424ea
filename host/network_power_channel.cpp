#include "host/network_power_channel.h"

namespace zelk::host {

std::uint32_t PowerRequestKeeper::setNeeded(bool needed) {
  if (!needed) {
    if (m_held) m_backend.release();
    m_held = false;
    return 0;
  }
  if (m_held) return 0;
  const std::uint32_t code = m_backend.acquire();
  m_held = code == 0;
  return code;
}

void handleNetworkPowerCall(PowerRequestKeeper& keeper, const engine::MethodCall& call,
                            std::unique_ptr<engine::MethodResult> result) {
  if (call.method != "setNeeded") {
    result->notImplemented();
    return;
  }
  const bool* needed = call.arguments.asBool();
  if (needed == nullptr) {
    result->error(kPowerArgumentsCode, kPowerArgumentsMessage);
    return;
  }
  const std::uint32_t code = keeper.setNeeded(*needed);
  if (code != 0) {
    result->error(kPowerRequestCode, kPowerRequestFailedPrefix + std::to_string(code));
    return;
  }
  result->success();
}

}  // namespace zelk::host
