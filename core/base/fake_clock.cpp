#include "core/base/fake_clock.h"

namespace zelk {

class FakeTimer final : public Timer {
 public:
  explicit FakeTimer(FakeClock* clock) : m_clock(clock), m_due(clock->m_due) {}
  ~FakeTimer() override { stop(); }

  void start(Millis interval, bool repeat, std::function<void()> onFire) override {
    stop();
    m_interval = std::max(Millis(0), interval);
    m_repeat = repeat;
    m_onFire = std::move(onFire);
    arm();
  }
  void stop() override {
    if (m_key) {
      if (auto due = m_due.lock()) due->erase(*m_key);
      m_key.reset();
    }
  }
  bool isActive() const override { return m_key.has_value(); }

  void fire() {
    m_key.reset();
    if (m_repeat) arm();
    auto cb = m_onFire;  // the callback may destroy this timer
    if (cb) cb();
  }

 private:
  void arm() {
    auto due = m_due.lock();
    if (!due) return;
    m_key = std::make_pair(m_clock->m_monotonic + m_interval, ++m_clock->m_seq);
    (*due)[*m_key] = this;
  }

  FakeClock* m_clock;
  std::weak_ptr<std::map<std::pair<Millis, quint64>, FakeTimer*>> m_due;
  Millis m_interval{0};
  bool m_repeat = false;
  std::function<void()> m_onFire;
  std::optional<std::pair<Millis, quint64>> m_key;
};

FakeClock::FakeClock(WallTime start)
    : m_now(start), m_due(std::make_shared<std::map<std::pair<Millis, quint64>, FakeTimer*>>()) {}

FakeClock::~FakeClock() = default;

std::unique_ptr<Timer> FakeClock::createTimer() { return std::make_unique<FakeTimer>(this); }

void FakeClock::advance(Millis by) {
  const Millis target = m_monotonic + by;
  for (;;) {
    auto it = m_due->begin();
    if (it == m_due->end() || it->first.first > target) break;
    const Millis step = it->first.first - m_monotonic;
    m_monotonic = it->first.first;
    m_now += std::chrono::duration_cast<std::chrono::microseconds>(step);
    FakeTimer* timer = it->second;
    m_due->erase(it);
    timer->fire();
  }
  m_now += std::chrono::duration_cast<std::chrono::microseconds>(target - m_monotonic);
  m_monotonic = target;
}

int FakeClock::activeTimers() const { return static_cast<int>(m_due->size()); }

std::optional<Millis> FakeClock::nextDueIn() const {
  if (m_due->empty()) return std::nullopt;
  return m_due->begin()->first.first - m_monotonic;
}

}  // namespace zelk
