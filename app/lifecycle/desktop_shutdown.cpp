#include "app/lifecycle/desktop_shutdown.h"

#include "app/startup/startup_task.h"
#include "core/base/timeout.h"
#include "core/diagnostics/connection_log.h"

namespace zelk {

namespace {
const QString kShutdown = QStringLiteral("shutdown");
}

DesktopShutdown::DesktopShutdown(Step hide, QList<Step> steps, Step destroy, Clock& clock, Millis ceiling)
    : m_state(std::make_shared<State>(
          State{std::move(hide), std::move(steps), std::move(destroy), &clock, ceiling, {}, {}, {}, {}})) {}

SharedResult<> DesktopShutdown::run() {
  if (!m_state->run) m_state->run = SharedResult<>::run(sequence(m_state));
  return *m_state->run;
}

void DesktopShutdown::runAhead(const QString& name) {
  if (m_state->begun.contains(name) || m_state->ahead.contains(name)) return;
  for (const Step& step : m_state->steps) {
    if (step.name != name) continue;
    m_state->ahead.insert(name, SharedResult<>::run(runStep(m_state, step)));
    return;
  }
}

std::vector<DesktopShutdown::Unfinished> DesktopShutdown::unfinished() const {
  std::vector<Unfinished> running;
  for (const Unfinished& step : m_state->overdue) {
    if (!step.result.isDone()) running.push_back(step);
  }
  return running;
}

QCoro::Task<> DesktopShutdown::runStep(std::shared_ptr<State> state, const Step& step) {
  ConnectionLog& log = ConnectionLog::instance();
  log.record(LogLevel::Info, kShutdown, step.name + QStringLiteral(" started"));
  try {
    SharedResult<> running = step.action();
    auto sendingInTime = withTimeout(running, state->ceiling, *state->clock);
    const auto inTime = co_await sendingInTime;
    if (!inTime) {
      state->overdue.push_back(Unfinished{step.name, step.holds, running});
      log.record(LogLevel::Warning, kShutdown,
                 step.name + QStringLiteral(" failed: timed out after %1 ms").arg(state->ceiling.count()));
      co_return;
    }
    log.record(LogLevel::Info, kShutdown, step.name + QStringLiteral(" completed"));
  } catch (...) {
    log.record(LogLevel::Warning, kShutdown,
               step.name + QStringLiteral(" failed: ") + startupErrorText(std::current_exception()));
  }
}

QCoro::Task<> DesktopShutdown::sequence(std::shared_ptr<State> state) {
  const QList<SharedResult<>> goneAhead = state->ahead.values();
  for (const SharedResult<>& early : goneAhead) {
    SharedResult<> waitingForEarly = early;
    co_await waitingForEarly;
  }
  auto hiding = runStep(state, state->hide);
  co_await hiding;
  for (const Step& step : state->steps) {
    const auto early = state->ahead.constFind(step.name);
    if (early != state->ahead.constEnd()) {
      SharedResult<> waitingForEarly = *early;
      co_await waitingForEarly;
      continue;
    }
    state->begun.insert(step.name);
    auto running = runStep(state, step);
    co_await running;
  }
  auto destroying = runStep(state, state->destroy);
  co_await destroying;
  // The window is gone and the process ends without another turn of the
  // event loop: the log's queued lines go to disk now.
  ConnectionLog::instance().flushSync();
}

}  // namespace zelk
