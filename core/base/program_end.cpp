#include "core/base/program_end.h"

#include <utility>
#include <vector>

#include <QCoreApplication>
#include <QPointer>

namespace zelk {

namespace {

struct EndAction {
  QPointer<QObject> context;
  std::function<void()> action;
};

struct EndState {
  std::vector<EndAction> actions;
  std::function<void()> quit;
  bool watchingLoop = false;
};

EndState& state() {
  static EndState s;
  return s;
}

}  // namespace

void ProgramEnd::atEnd(QObject* context, std::function<void()> action) {
  EndState& s = state();
  s.actions.push_back({QPointer<QObject>(context), std::move(action)});
  if (!s.watchingLoop && QCoreApplication::instance() != nullptr) {
    s.watchingLoop = true;
    QObject::connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit, &ProgramEnd::runActions);
  }
}

void ProgramEnd::runActions() {
  // An action may add another (it runs too) or end up here again (nothing
  // is run twice).
  while (!state().actions.empty()) {
    EndAction next = std::move(state().actions.front());
    state().actions.erase(state().actions.begin());
    if (!next.context.isNull() && next.action) next.action();
  }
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
