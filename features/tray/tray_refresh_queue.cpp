#include "features/tray/tray_refresh_queue.h"

namespace zelk {

struct TrayRefreshQueue::Shared {
  Action action;
  std::unique_ptr<Timer> timer;
  bool timerPending = false;
  std::optional<SharedResult<>> completion;
  bool pending = false;
  bool running = false;
  bool disposed = false;
};

TrayRefreshQueue::TrayRefreshQueue(Action action, Clock& clock) : m_shared(std::make_shared<Shared>()) {
  m_shared->action = std::move(action);
  m_shared->timer = clock.createTimer();
}

TrayRefreshQueue::~TrayRefreshQueue() { dispose(); }

bool TrayRefreshQueue::isRunning() const { return m_shared->running; }

SharedResult<> TrayRefreshQueue::request() {
  Shared& s = *m_shared;
  if (s.disposed) return SharedResult<>::completed();
  s.pending = true;
  if (!s.completion) s.completion = SharedResult<>();
  if (!s.running && !s.timerPending) {
    s.timerPending = true;
    std::weak_ptr<Shared> weak = m_shared;
    s.timer->start(Millis(0), false, [weak] {
      if (std::shared_ptr<Shared> shared = weak.lock()) SharedResult<>::run(_drain(shared));
    });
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
  if (s.timer) s.timer->stop();
  s.timerPending = false;
  if (s.completion) {
    SharedResult<> completion = *s.completion;
    s.completion.reset();
    completion.complete();
  }
}

}  // namespace zelk
