#pragma once

#include <windows.h>

#include <cstdint>

namespace zelk::host::win32 {

// One Windows power request that keeps the system and the process from
// sleeping (not the display). Asking twice keeps the one request; a failure
// while setting it up releases what was set, so nothing half-held survives.
class PowerRequestKeeper {
 public:
  PowerRequestKeeper() = default;
  ~PowerRequestKeeper() { setNeeded(false); }
  PowerRequestKeeper(const PowerRequestKeeper&) = delete;
  PowerRequestKeeper& operator=(const PowerRequestKeeper&) = delete;

  // A Windows error code, 0 for success.
  std::uint32_t setNeeded(bool needed);
  bool isHeld() const { return m_request != nullptr; }

 private:
  HANDLE m_request = nullptr;
};

}  // namespace zelk::host::win32
