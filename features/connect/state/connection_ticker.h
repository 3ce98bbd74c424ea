#pragma once

#include <memory>

#include "ui/services/neighbour_services.h"
#include "core/base/clock.h"

namespace zelk {

// The one-second clock of views that show a running duration: the current
// time every second, from first use until the container ends.
class ClockConnectionTicker final : public app::ConnectionTicker {
  Q_OBJECT
 public:
  explicit ClockConnectionTicker(Clock& clock);
  WallTime now() const override { return m_clock.now(); }

 private:
  Clock& m_clock;
  std::unique_ptr<Timer> m_timer;
};

}  // namespace zelk
