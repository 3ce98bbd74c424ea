#include "core/base/clock.h"

#include <QElapsedTimer>
#include <QTimer>

#include "core/base/shared_result.h"

namespace zelk {

namespace {

class QtTimer final : public Timer {
 public:
  QtTimer() {
    QObject::connect(&m_timer, &QTimer::timeout, [this] {
      // Copy first: the callback may restart or destroy this timer.
      auto cb = m_onFire;
      if (cb) cb();
    });
  }
  void start(Millis interval, bool repeat, std::function<void()> onFire) override {
    m_onFire = std::move(onFire);
    m_timer.setSingleShot(!repeat);
    m_timer.setTimerType(Qt::PreciseTimer);
    m_timer.start(std::chrono::milliseconds(std::max<qint64>(0, interval.count())));
  }
  void stop() override { m_timer.stop(); }
  bool isActive() const override { return m_timer.isActive(); }

 private:
  QTimer m_timer;
  std::function<void()> m_onFire;
};

class SystemClock final : public Clock {
 public:
  SystemClock() { m_elapsed.start(); }
  WallTime now() const override {
    return std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
  }
  Millis monotonic() const override { return Millis(m_elapsed.elapsed()); }
  std::unique_ptr<Timer> createTimer() override { return std::make_unique<QtTimer>(); }

 private:
  QElapsedTimer m_elapsed;
};

}  // namespace

QCoro::Task<> Clock::sleep(Millis delay) {
  auto timer = createTimer();
  SharedResult<> fired;
  timer->start(delay, false, [fired]() mutable { fired.complete(); });
  co_await fired;
}

Clock& Clock::system() {
  static SystemClock clock;
  return clock;
}

}  // namespace zelk
