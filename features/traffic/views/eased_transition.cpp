#include "features/traffic/views/eased_transition.h"

#include <algorithm>

namespace zelk {

EasedTransition::EasedTransition(Clock& clock, std::function<void()> onStep, Millis duration)
    : m_clock(clock), m_onStep(std::move(onStep)), m_duration(duration), m_timer(clock.createTimer()) {}

double EasedTransition::easeOutCubic(double t) {
  const double u = 1.0 - std::clamp(t, 0.0, 1.0);
  return 1.0 - u * u * u;
}

void EasedTransition::start(bool immediate) {
  if (immediate || m_duration.count() <= 0) {
    finish();
    return;
  }
  m_started = m_clock.monotonic();
  m_progress = 0;
  m_timer->start(kFrame, true, [this] { step(); });
  if (m_onStep) m_onStep();
}

void EasedTransition::finish() {
  m_timer->stop();
  m_progress = 1;
  if (m_onStep) m_onStep();
}

void EasedTransition::rewind() {
  m_timer->stop();
  m_progress = 0;
}

void EasedTransition::step() {
  const double elapsed = double((m_clock.monotonic() - m_started).count()) / double(m_duration.count());
  if (elapsed >= 1.0) {
    finish();
    return;
  }
  m_progress = easeOutCubic(elapsed);
  if (m_onStep) m_onStep();
}

}  // namespace zelk
