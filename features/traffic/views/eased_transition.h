#pragma once

#include <functional>
#include <memory>

#include "core/base/clock.h"

namespace zelk {

// A progress from 0 to 1 over a fixed time on an ease-out cubic curve, driven
// by the clock seam so that tests move it by hand. Each step calls back so the
// owner can repaint; an immediate transition (reduced motion) is at 1 at once.
class EasedTransition {
 public:
  static constexpr Millis kDuration{700};
  static constexpr Millis kFrame{16};

  EasedTransition(Clock& clock, std::function<void()> onStep, Millis duration = kDuration);

  // Starts again from 0, or ends at once when `immediate`.
  void start(bool immediate);
  void finish();
  // Back to 0 without starting: the owner starts it later.
  void rewind();
  // The eased progress, 0 before the start and 1 once done.
  double progress() const { return m_progress; }
  bool running() const { return m_timer->isActive(); }

  static double easeOutCubic(double t);

 private:
  void step();

  Clock& m_clock;
  std::function<void()> m_onStep;
  Millis m_duration;
  std::unique_ptr<Timer> m_timer;
  Millis m_started{0};
  double m_progress = 0;
};

}  // namespace zelk
