#pragma once

#include <exception>
#include <functional>
#include <memory>

#include "core/base/clock.h"
#include "features/tray/tray_refresh_queue.h"

namespace zelk {

// Keeps the tooltip's connected time current: while connected it asks its own
// queue for a tooltip update every second, so the ticking time never rebuilds
// the menu.
class TrayTooltipTicker {
 public:
  using ErrorHandler = std::function<void(std::exception_ptr error)>;

  TrayTooltipTicker(ErrorHandler onError, TrayRefreshQueue::Action updateTooltip, Clock& clock);
  ~TrayTooltipTicker();

  SharedResult<> refresh(bool connected);
  void dispose();

  bool isTicking() const { return m_timer != nullptr; }

 private:
  void tick();

  ErrorHandler m_onError;
  TrayRefreshQueue m_queue;
  Clock& m_clock;
  std::unique_ptr<Timer> m_timer;
  bool m_disposed = false;
};

}  // namespace zelk
