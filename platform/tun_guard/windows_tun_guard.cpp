#include "platform/tun_guard/windows_tun_guard.h"

#include <optional>

#include "engine/channel_names.h"
#include "platform/tun_guard/guard_messages.h"

namespace zelk {

namespace {

// The host's codes stay as they are; its English texts reach the user in the
// user's language.
QCoro::Task<> discardValue(SharedResult<engine::ChannelValue> call) {
  std::optional<engine::ChannelError> failure;
  try {
    co_await call;
  } catch (const engine::ChannelError& error) {
    failure = error;
  }
  if (failure) {
    throw engine::ChannelError(
        failure->code(), localizedGuardMessage(QString::fromStdString(failure->message())).toStdString(),
        failure->details());
  }
}

QCoro::Task<bool> readBool(SharedResult<engine::ChannelValue> call) {
  const engine::ChannelValue reply = co_await call;
  const bool* value = reply.asBool();
  co_return value != nullptr&&* value;
}

}  // namespace

WindowsTunGuard::WindowsTunGuard(engine::BinaryMessenger& messenger)
    : m_channel(messenger, std::string(engine::kTunGuardChannel)) {}

SharedResult<> WindowsTunGuard::enable(const QString& corePath, const QString& device) {
  engine::ChannelMap arguments{{"corePath", corePath.toStdString()}, {"device", device.toStdString()}};
  return SharedResult<>::run(discardValue(m_channel.invokeMethod("enable", std::move(arguments))));
}

SharedResult<> WindowsTunGuard::protectAll(const QString& corePath, const QString& device) {
  engine::ChannelMap arguments{
      {"corePath", corePath.toStdString()}, {"device", device.toStdString()}, {"blockAll", true}};
  return SharedResult<>::run(discardValue(m_channel.invokeMethod("enable", std::move(arguments))));
}

SharedResult<> WindowsTunGuard::disable() {
  return SharedResult<>::run(discardValue(m_channel.invokeMethod("disable")));
}

SharedResult<> WindowsTunGuard::grantCore(const QString& corePath) {
  engine::ChannelMap arguments{{"corePath", corePath.toStdString()}};
  return SharedResult<>::run(discardValue(m_channel.invokeMethod("grantCore", std::move(arguments))));
}

SharedResult<> WindowsTunGuard::revokeCore() {
  return SharedResult<>::run(discardValue(m_channel.invokeMethod("revokeCore")));
}

SharedResult<bool> WindowsTunGuard::isTunReady(const QString& device) {
  engine::ChannelMap arguments{{"device", device.toStdString()}};
  return SharedResult<bool>::run(readBool(m_channel.invokeMethod("isTunReady", std::move(arguments))));
}

}  // namespace zelk
