#include "features/connect/state/connection_ticker.h"

namespace zelk {

ClockConnectionTicker::ClockConnectionTicker(Clock& clock) : m_clock(clock), m_timer(clock.createTimer()) {
  m_timer->start(Millis(1000), true, [this] { emit ticked(); });
}

}  // namespace zelk
