#pragma once

#include <QAbstractEventDispatcher>

#include <chrono>
#include <map>
#include <set>
#include <unordered_map>
#include <utility>

class QSocketNotifier;

namespace zelk::share {

// The event loop of the sharing programs on epoll. The toolkit's own loop
// hands every watched socket to poll() on every wake-up, so with a thousand
// streams in a tunnel each small message costs a walk over all of them; here
// a wake-up costs what is ready, whatever the number of sockets. Level
// triggered, one thread. Install it before the application object exists:
//   QCoreApplication::setEventDispatcher(new EpollDispatcher);
class EpollDispatcher final : public QAbstractEventDispatcher {
 public:
  EpollDispatcher();
  ~EpollDispatcher() override;

  bool processEvents(QEventLoop::ProcessEventsFlags flags) override;
  void registerSocketNotifier(QSocketNotifier* notifier) override;
  void unregisterSocketNotifier(QSocketNotifier* notifier) override;
  void registerTimer(int timerId, qint64 interval, Qt::TimerType timerType, QObject* object) override;
  bool unregisterTimer(int timerId) override;
  bool unregisterTimers(QObject* object) override;
  QList<TimerInfo> registeredTimers(QObject* object) const override;
  int remainingTime(int timerId) override;
  void wakeUp() override;
  void interrupt() override;

 private:
  using Clock = std::chrono::steady_clock;
  struct Watch {
    QSocketNotifier* read = nullptr;
    QSocketNotifier* write = nullptr;
    QSocketNotifier* exception = nullptr;
    bool added = false;
  };
  struct Timer {
    qint64 interval = 0;
    Qt::TimerType type = Qt::CoarseTimer;
    QObject* object = nullptr;
    Clock::time_point due;
  };
  void watch(int fd);
  void schedule(int id, Timer& timer, Clock::time_point due);
  int nextTimeoutMs() const;
  bool fireTimers();

  int m_epoll = -1;
  int m_wake = -1;  // an eventfd: wakeUp() from anywhere
  bool m_interrupted = false;
  std::unordered_map<int, Watch> m_watches;
  std::map<int, Timer> m_timers;                        // by id
  std::set<std::pair<Clock::time_point, int>> m_queue;  // (due, id), soonest first
};

}  // namespace zelk::share
