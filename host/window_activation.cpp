#include "host/window_activation.h"

namespace zelk::host {

void WindowActivation::attach(engine::MethodChannel* channel) {
  m_channel = channel;
  if (m_channel == nullptr) return;
  m_channel->setMethodCallHandler(
      [this](const engine::MethodCall& call, std::unique_ptr<engine::MethodResult> result) {
        handleCall(call, std::move(result));
      });
}

void WindowActivation::handleCall(const engine::MethodCall& call,
                                  std::unique_ptr<engine::MethodResult> result) {
  if (call.method != "ready") {
    result->notImplemented();
    return;
  }
  result->success(m_gate.markReady());
  if (m_shutdownReason) sendShutdown();
}

int WindowActivation::activate() {
  // Sent without waiting: the host cannot act on the application's answer.
  if (m_gate.activate(m_channel != nullptr)) m_channel->invokeMethod("activate");
  return 1;
}

int WindowActivation::shutdownForUpdate() {
  if (m_gate.isReady() && m_channel != nullptr) {
    m_channel->invokeMethod("shutdownForUpdate");
    return 1;
  }
  return 0;
}

int WindowActivation::updateStarted() {
  if (m_gate.isReady() && m_channel != nullptr) {
    m_channel->invokeMethod("updateStarted");
    return 1;
  }
  return 0;
}

void WindowActivation::shutdown(const std::string& reason, std::function<void()> endNow) {
  if (m_shutdownReason) return;
  m_shutdownReason = reason;
  m_endNow = std::move(endNow);
  if (m_gate.isReady() && m_channel != nullptr) sendShutdown();
}

void WindowActivation::sendShutdown() {
  if (m_shutdownSent) return;
  m_shutdownSent = true;
  auto reply = m_channel->invokeMethod("shutdown", engine::ChannelValue(*m_shutdownReason));
  // The handler outlives the reply: the channel is closed before this object goes.
  reply.onDone([reply, endNow = m_endNow]() {
    bool accepted = false;
    try {
      reply.get();
      accepted = true;
    } catch (...) {
    }
    if (!accepted && endNow) endNow();
  });
}

}  // namespace zelk::host
