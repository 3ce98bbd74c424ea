#include "features/tray/tray_refresh_queue.h"

#include <QCoreApplication>
#include <QMetaObject>

namespace zelk {

struct TrayRefreshQueue::Shared {
  Action action;
  bool timerPending = false;
  std::uint64_t turn = 0;  // a queued turn runs only while it is still the current one
  std::optional<SharedResult<>> completion;
  bool pending = false;
  bool running = false;
  bool disposed = false;
};

TrayRefreshQueue::TrayRefreshQueue(Action action) : m_shared(std::make_shared<Shared>()) {
  m_shared->action = std::move(action);
}

TrayRefreshQueue::~TrayRefreshQueue() { dispose(); }

bool TrayRefreshQueue::isRunning() const { return m_shared->running; }

SharedResult<> TrayRefreshQueue::request() {
  Shared& s = *m_shared;
  if (s.disposed) return SharedResult<>::completed();
  s.pending = true;
  if (!s.completion) s.completion = SharedResult<>();
  if (!s.running && !s.timerPending) {
    // The next turn of the event loop, whatever the clock says: a burst of
    // requests in this turn shares one run.
    s.timerPending = true;
    const std::uint64_t turn = ++s.turn;
    std::weak_ptr<Shared> weak = m_shared;
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [weak, turn] {
          std::shared_ptr<Shared> shared = weak.lock();
          if (shared && shared->timerPending && shared->turn == turn) SharedResult<>::run(_drain(shared));
        },
        Qt::QueuedConnection);
  }
  return *s.completion;
}

QCoro::Task<> TrayRefreshQueue::_drain(std::shared_ptr<Shared> s) {
  s->timerPending = false;
  if (s->disposed || !s->completion) co_return;
  SharedResult<> completion = *s->completion;
  s->running = true;
  std::exception_ptr failure;
  try {
    while (s->pending && !s->disposed) {
      s->pending = false;
      SharedResult<> run = s->action();
      co_await run;
    }
  } catch (...) {
    failure = std::current_exception();
  }
  // The queue is idle before the requesters resume, so that one of them that
  // asks again at once starts a new cycle instead of joining the ended one.
  s->running = false;
  s->completion.reset();
  s->pending = false;
  if (failure) {
    completion.fail(failure);
  } else {
    completion.complete();
  }
}

void TrayRefreshQueue::dispose() {
  Shared& s = *m_shared;
  s.disposed = true;
  s.pending = false;
  s.timerPending = false;
  if (s.completion) {
    SharedResult<> completion = *s.completion;
    s.completion.reset();
    completion.complete();
  }
}

}  // namespace zelk
