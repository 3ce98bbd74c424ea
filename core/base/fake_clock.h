#pragma once

#include <map>
#include <memory>
#include <optional>

#include "core/base/clock.h"

namespace zelk {

// A clock for tests: time stands still until advance() moves it, and timers
// fire in due order while it moves. Lives in the base library so that every
// test can use it; production code never creates one.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(WallTime start = WallTime(std::chrono::seconds(1'800'000'000)));
  ~FakeClock() override;

  WallTime now() const override { return m_now; }
  Millis monotonic() const override { return m_monotonic; }
  std::unique_ptr<Timer> createTimer() override;

  // Moves time forward by `by`, firing every timer that falls due on the way,
  // each with the clock set to its due time.
  void advance(Millis by);
  // Sets the wall time without moving monotonic time (a clock change).
  void setWallTime(WallTime t) { m_now = t; }
  // How many timers are armed now.
  int activeTimers() const;
  // How long until the earliest armed timer falls due; none when none is armed.
  // Lets a test wait until code running on another thread's cue has re-armed.
  std::optional<Millis> nextDueIn() const;

 private:
  friend class FakeTimer;
  struct Entry;
  WallTime m_now;
  Millis m_monotonic{0};
  quint64 m_seq = 0;
  std::shared_ptr<std::map<std::pair<Millis, quint64>, class FakeTimer*>> m_due;
};

}  // namespace zelk
