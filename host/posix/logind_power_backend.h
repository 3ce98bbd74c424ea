#pragma once

#include <memory>

#include "host/network_power_channel.h"

class QDBusUnixFileDescriptor;

namespace zelk::host::posix {

// Keeps the system from sleeping with a logind inhibitor on the system bus:
// the request is held as long as we hold the descriptor logind hands out.
class LogindPowerBackend final : public PowerRequestBackend {
 public:
  LogindPowerBackend();
  ~LogindPowerBackend() override;

  // 0, or ECONNREFUSED without a system bus, EACCES when logind refuses, EIO
  // for any other failure (the bus error is logged).
  std::uint32_t acquire() override;
  void release() override;

 private:
  std::unique_ptr<QDBusUnixFileDescriptor> m_inhibitor;
};

}  // namespace zelk::host::posix
