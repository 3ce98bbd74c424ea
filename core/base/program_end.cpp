#include "core/base/program_end.h"

#include <memory>
#include <utility>
#include <vector>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QPointer>
#include <QTimer>

namespace zelk {

namespace {

struct EndAction {
  QPointer<QObject> context;
  std::function<void()> action;
};

struct Wait {
  SharedResult<> done;
  QDeadlineTimer deadline;
};

struct EndState {
  std::vector<EndAction> actions;
  std::vector<EndAction> lastActions;
  std::vector<Wait> waits;
  std::function<void()> quit;
  bool watchingLoop = false;
};

EndState& state() {
  static EndState s;
  return s;
}

void add(std::vector<EndAction>& to, QObject* context, std::function<void()> action) {
  EndState& s = state();
  to.push_back({QPointer<QObject>(context), std::move(action)});
  if (!s.watchingLoop && QCoreApplication::instance() != nullptr) {
    s.watchingLoop = true;
    QObject::connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit, &ProgramEnd::runActions);
  }
}

void waitInLoop(const SharedResult<>& done, const QDeadlineTimer& deadline) {
  if (done.isDone() || deadline.hasExpired()) return;
  // Should `done` come after the loop has gone, it must not find it.
  auto loop = std::make_shared<QEventLoop>();
  done.onDone([weak = std::weak_ptr<QEventLoop>(loop)] {
    if (const auto running = weak.lock()) running->quit();
  });
  QTimer::singleShot(static_cast<int>(deadline.remainingTime()), loop.get(), &QEventLoop::quit);
  loop->exec();
}

}  // namespace

void ProgramEnd::waitFor(const SharedResult<>& done, std::chrono::milliseconds limit) {
  const QDeadlineTimer deadline(limit.count());
  state().waits.push_back({done, deadline});
  waitInLoop(done, deadline);
}

void ProgramEnd::atEnd(QObject* context, std::function<void()> action) {
  add(state().actions, context, std::move(action));
}

void ProgramEnd::atLast(QObject* context, std::function<void()> action) {
  add(state().lastActions, context, std::move(action));
}

void ProgramEnd::runActions() {
  // An action may add another (it runs too, in its place) or end up here
  // again (nothing is run twice).
  EndState& s = state();
  while (!s.actions.empty() || !s.lastActions.empty()) {
    std::vector<EndAction>& from = s.actions.empty() ? s.lastActions : s.actions;
    EndAction next = std::move(from.front());
    from.erase(from.begin());
    if (!next.context.isNull() && next.action) next.action();
  }
  const std::vector<Wait> waits = s.waits;
  for (const Wait& wait : waits) waitInLoop(wait.done, wait.deadline);
}

void ProgramEnd::quit() {
  if (state().quit) {
    state().quit();
  } else {
    QCoreApplication::quit();
  }
}

void ProgramEnd::setQuit(std::function<void()> quit) { state().quit = std::move(quit); }

}  // namespace zelk
