#pragma once

#include <memory>

#include <QObject>

#include "host/network_power_channel.h"

class QDBusUnixFileDescriptor;

namespace zelk::host::posix {

// Keeps the system from sleeping with a logind inhibitor on the system bus:
// the request is held as long as we hold the descriptor logind hands out.
// The call to logind goes out without waiting on the event loop.
class LogindPowerBackend final : public PowerRequestBackend {
 public:
  LogindPowerBackend();
  ~LogindPowerBackend() override;

  // Done with 0, or ECONNREFUSED without a system bus, EACCES when logind
  // refuses, EIO for any other failure (the bus error is logged).
  void acquire(Done done) override;
  void release() override;

  static constexpr int kCallTimeoutMs = 3000;

 private:
  std::unique_ptr<QDBusUnixFileDescriptor> m_inhibitor;
  // Parent of the calls in flight: they end with the backend.
  std::unique_ptr<QObject> m_calls = std::make_unique<QObject>();
};

}  // namespace zelk::host::posix
