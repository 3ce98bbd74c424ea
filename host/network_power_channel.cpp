#include "host/network_power_channel.h"

namespace zelk::host {

PowerRequestKeeper::~PowerRequestKeeper() {
  *m_alive = false;
  if (m_held) m_backend.release();
}

void PowerRequestKeeper::setNeeded(bool needed, Done done) {
  m_wanted = needed;
  if (!needed) {
    // A request on its way is released when it arrives (see acquired).
    if (m_held) m_backend.release();
    m_held = false;
    if (done) done(0);
    return;
  }
  if (m_held) {
    if (done) done(0);
    return;
  }
  if (done) m_waiting.push_back(std::move(done));
  if (m_acquiring) return;
  m_acquiring = true;
  m_backend.acquire([this, alive = m_alive](std::uint32_t code) {
    if (*alive) acquired(code);
  });
}

void PowerRequestKeeper::acquired(std::uint32_t code) {
  m_acquiring = false;
  if (code == 0 && !m_wanted) {
    m_backend.release();
  } else {
    m_held = code == 0;
  }
  // Those who asked while it was wanted learn the outcome; a wish withdrawn
  // meanwhile still counts as granted.
  std::vector<Done> waiting = std::move(m_waiting);
  m_waiting.clear();
  for (Done& done : waiting) done(code);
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
  // The reply goes out when the request is granted or refused.
  std::shared_ptr<engine::MethodResult> reply(std::move(result));
  keeper.setNeeded(*needed, [reply](std::uint32_t code) {
    if (code != 0) {
      reply->error(kPowerRequestCode, kPowerRequestFailedPrefix + std::to_string(code));
      return;
    }
    reply->success();
  });
}

}  // namespace zelk::host
