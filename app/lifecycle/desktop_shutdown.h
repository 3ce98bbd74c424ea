#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <typeindex>
#include <vector>

#include <QList>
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
  };
  static QCoro::Task<> sequence(std::shared_ptr<State> state);
  static QCoro::Task<> runStep(std::shared_ptr<State> state, const Step& step);

  std::shared_ptr<State> m_state;
};

}  // namespace zelk
