#pragma once

#include "host/network_power_channel.h"
#include "host/win32/power_request_keeper.h"

namespace zelk::host::win32 {

// The Windows power request behind the shared keeper: granted or refused at
// once, on the loop thread.
class WindowsPowerBackend final : public PowerRequestBackend {
 public:
  void acquire(Done done) override { done(m_request.setNeeded(true)); }
  void release() override { m_request.setNeeded(false); }
  bool isHeld() const { return m_request.isHeld(); }

 private:
  win32::PowerRequestKeeper m_request;
};

}  // namespace zelk::host::win32
