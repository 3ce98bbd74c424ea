#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <typeindex>
#include <vector>

#include <QHash>
#include <QList>
#include <QSet>
#include <QString>

#include "core/base/clock.h"
#include "core/base/shared_result.h"

namespace zelk {

// The ordered shut-down: the hide step, the named steps in order, the destroy
// step, each awaited before the next. It runs once per process; every later
// run() yields the first run's result.
class DesktopShutdown {
 public:
  struct Step {
    QString name;
    std::function<SharedResult<>()> action;
    // The services the step works with; they must outlive the step.
    std::vector<std::type_index> holds;
  };

  // A step that passed its ceiling and may still be running.
  struct Unfinished {
    QString name;
    std::vector<std::type_index> holds;
    SharedResult<> result;
  };

  // No step may hold the program for longer than this: past it, the step is
  // logged as failed and the sequence goes on, so that a hung step never
  // leaves a hidden program the user cannot reach. Above the core's 7 s stop.
  static constexpr Millis kStepCeiling{15000};

  DesktopShutdown(Step hide, QList<Step> steps, Step destroy, Clock& clock, Millis ceiling = kStepCeiling);

  SharedResult<> run();
  // Runs the step named `name` now, out of its turn, unless it has started
  // already. Where it stands in the order the sequence waits for that run
  // instead of running the step again, and a sequence that has not begun yet
  // waits for it before its first step. For an end that may cut the process
  // off at any moment: what must not be left undone goes first.
  void runAhead(const QString& name);
  bool hasStarted() const { return m_state->run.has_value(); }
  // Steps that passed the ceiling and have not ended yet.
  std::vector<Unfinished> unfinished() const;

 private:
  struct State {
    Step hide;
    QList<Step> steps;
    Step destroy;
    Clock* clock;
    Millis ceiling;
    std::optional<SharedResult<>> run;
    std::vector<Unfinished> overdue;
    // Steps the sequence has begun, and those run ahead of their turn.
    QSet<QString> begun;
    QHash<QString, SharedResult<>> ahead;
  };
  static QCoro::Task<> sequence(std::shared_ptr<State> state);
  static QCoro::Task<> runStep(std::shared_ptr<State> state, const Step& step);

  std::shared_ptr<State> m_state;
};

}  // namespace zelk
