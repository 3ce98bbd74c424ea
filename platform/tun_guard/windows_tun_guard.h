#pragma once

#include <QString>

#include "core/base/shared_result.h"
#include "engine/method_channel.h"

namespace zelk {

// The application's client of the host's UDP guard ("zelk/tun_guard"). The
// host's errors reach the caller unchanged as engine::ChannelError.
class WindowsTunGuard {
 public:
  explicit WindowsTunGuard(engine::BinaryMessenger& messenger);

  SharedResult<> enable(const QString& corePath, const QString& device);
  // Blocks all traffic outside the permitted paths, not UDP only.
  SharedResult<> protectAll(const QString& corePath, const QString& device = QString());
  SharedResult<> disable();
  // An absent reply counts as false.
  SharedResult<bool> isTunReady(const QString& device);
  // Linux: the network-administration right for a root-made copy of the
  // core, while a connection needs it, and its removal.
  SharedResult<> grantCore(const QString& corePath);
  SharedResult<> revokeCore();

 private:
  engine::MethodChannel m_channel;
};

}  // namespace zelk
