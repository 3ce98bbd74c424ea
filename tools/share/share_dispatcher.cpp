#include "tools/share/share_dispatcher.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QSocketNotifier>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

namespace zelk::share {

EpollDispatcher::EpollDispatcher()
    : m_epoll(::epoll_create1(EPOLL_CLOEXEC)), m_wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.fd = m_wake;
  ::epoll_ctl(m_epoll, EPOLL_CTL_ADD, m_wake, &event);
}

EpollDispatcher::~EpollDispatcher() {
  ::close(m_wake);
  ::close(m_epoll);
}

void EpollDispatcher::watch(int fd) {
  const auto found = m_watches.find(fd);
  if (found == m_watches.end()) return;
  Watch& w = found->second;
  epoll_event event{};
  event.data.fd = fd;
  if (w.read) event.events |= EPOLLIN | EPOLLRDHUP;
  if (w.write) event.events |= EPOLLOUT;
  if (w.exception) event.events |= EPOLLPRI;
  if (event.events == 0) {
    // A closed descriptor has left the set by itself: its failure is no fault.
    if (w.added) ::epoll_ctl(m_epoll, EPOLL_CTL_DEL, fd, nullptr);
    m_watches.erase(found);
    return;
  }
  // The descriptor may have been closed and its number reused since it was
  // added: the set then holds no entry for it, or another one.
  if (w.added && ::epoll_ctl(m_epoll, EPOLL_CTL_MOD, fd, &event) == 0) return;
  if (::epoll_ctl(m_epoll, EPOLL_CTL_ADD, fd, &event) == 0 ||
      (errno == EEXIST && ::epoll_ctl(m_epoll, EPOLL_CTL_MOD, fd, &event) == 0)) {
    w.added = true;
    return;
  }
  qWarning("cannot watch socket %d: %s", fd, std::strerror(errno));
}

void EpollDispatcher::registerSocketNotifier(QSocketNotifier* notifier) {
  const int fd = int(notifier->socket());
  Watch& w = m_watches[fd];
  switch (notifier->type()) {
    case QSocketNotifier::Read:
      w.read = notifier;
      break;
    case QSocketNotifier::Write:
      w.write = notifier;
      break;
    case QSocketNotifier::Exception:
      w.exception = notifier;
      break;
  }
  watch(fd);
}

void EpollDispatcher::unregisterSocketNotifier(QSocketNotifier* notifier) {
  const auto found = m_watches.find(int(notifier->socket()));
  if (found == m_watches.end()) return;
  Watch& w = found->second;
  if (w.read == notifier) w.read = nullptr;
  if (w.write == notifier) w.write = nullptr;
  if (w.exception == notifier) w.exception = nullptr;
  watch(found->first);
}

void EpollDispatcher::schedule(int id, Timer& timer, Clock::time_point due) {
  m_queue.erase({timer.due, id});
  timer.due = due;
  m_queue.insert({due, id});
}

void EpollDispatcher::registerTimer(int timerId, qint64 interval, Qt::TimerType timerType, QObject* object) {
  unregisterTimer(timerId);
  Timer& timer = m_timers[timerId];
  timer = {interval, timerType, object, {}};
  schedule(timerId, timer, Clock::now() + std::chrono::milliseconds(interval));
}

bool EpollDispatcher::unregisterTimer(int timerId) {
  const auto found = m_timers.find(timerId);
  if (found == m_timers.end()) return false;
  m_queue.erase({found->second.due, timerId});
  m_timers.erase(found);
  return true;
}

bool EpollDispatcher::unregisterTimers(QObject* object) {
  bool any = false;
  for (auto it = m_timers.begin(); it != m_timers.end();) {
    if (it->second.object == object) {
      m_queue.erase({it->second.due, it->first});
      it = m_timers.erase(it);
      any = true;
    } else {
      ++it;
    }
  }
  return any;
}

QList<QAbstractEventDispatcher::TimerInfo> EpollDispatcher::registeredTimers(QObject* object) const {
  QList<TimerInfo> timers;
  for (const auto& [id, timer] : m_timers) {
    if (timer.object == object) timers.append(TimerInfo(id, int(timer.interval), timer.type));
  }
  return timers;
}

int EpollDispatcher::remainingTime(int timerId) {
  const auto found = m_timers.find(timerId);
  if (found == m_timers.end()) return -1;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(found->second.due - Clock::now()).count();
  return int(std::max<qint64>(left, 0));
}

void EpollDispatcher::wakeUp() {
  const uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(m_wake, &one, sizeof one);
}

void EpollDispatcher::interrupt() {
  m_interrupted = true;
  wakeUp();
}

int EpollDispatcher::nextTimeoutMs() const {
  if (m_queue.empty()) return -1;
  const auto left =
      std::chrono::ceil<std::chrono::milliseconds>(m_queue.begin()->first - Clock::now()).count();
  return int(std::clamp<qint64>(left, 0, 24 * 3600 * 1000));
}

bool EpollDispatcher::fireTimers() {
  const Clock::time_point now = Clock::now();
  std::vector<int> due;
  for (auto it = m_queue.begin(); it != m_queue.end() && it->first <= now; ++it) due.push_back(it->second);
  for (const int id : due) {
    // An earlier timer's handler may have ended or restarted this one.
    const auto found = m_timers.find(id);
    if (found == m_timers.end() || found->second.due > now) continue;
    Timer& timer = found->second;
    // The next turn counts from now: a late loop does not fire a burst.
    schedule(id, timer, now + std::chrono::milliseconds(std::max<qint64>(timer.interval, 0)));
    QObject* object = timer.object;
    QTimerEvent event(id);
    QCoreApplication::sendEvent(object, &event);
  }
  return !due.empty();
}

bool EpollDispatcher::processEvents(QEventLoop::ProcessEventsFlags flags) {
  m_interrupted = false;
  emit awake();
  QCoreApplication::sendPostedEvents();
  // A post from now on writes to the wake-up descriptor, so waiting cannot
  // miss one.
  const bool mayWait = flags.testFlag(QEventLoop::WaitForMoreEvents) && !m_interrupted;
  const int timeout = mayWait ? nextTimeoutMs() : 0;
  if (timeout != 0) emit aboutToBlock();
  epoll_event events[256];
  int ready = ::epoll_wait(m_epoll, events, 256, timeout);
  if (ready < 0) ready = 0;  // EINTR: a signal; the caller loops
  if (timeout != 0) emit awake();
  bool handled = false;
  // Qt's notifiers may go away while earlier ones run: each is looked up
  // anew before it is told.
  for (int i = 0; i < ready && !m_interrupted; ++i) {
    const int fd = events[i].data.fd;
    const uint32_t got = events[i].events;
    if (fd == m_wake) {
      uint64_t count = 0;
      [[maybe_unused]] const ssize_t n = ::read(m_wake, &count, sizeof count);
      continue;
    }
    for (const QSocketNotifier::Type type :
         {QSocketNotifier::Read, QSocketNotifier::Write, QSocketNotifier::Exception}) {
      const auto found = m_watches.find(fd);
      if (found == m_watches.end()) break;
      const Watch& w = found->second;
      QSocketNotifier* notifier = type == QSocketNotifier::Read    ? w.read
                                  : type == QSocketNotifier::Write ? w.write
                                                                   : w.exception;
      const uint32_t wanted = type == QSocketNotifier::Read    ? EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR
                              : type == QSocketNotifier::Write ? EPOLLOUT | EPOLLHUP | EPOLLERR
                                                               : EPOLLPRI;
      if (notifier == nullptr || (got & wanted) == 0) continue;
      QEvent event(QEvent::SockAct);
      QCoreApplication::sendEvent(notifier, &event);
      handled = true;
    }
  }
  if (!m_interrupted) handled = fireTimers() || handled;
  return handled;
}

}  // namespace zelk::share
