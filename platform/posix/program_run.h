#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include "core/base/clock.h"

namespace zelk {

// How one run of a helper program ended.
struct ProgramRun {
  // False when it could not start or did not end within its limit.
  bool finished = false;
  bool startFailed = false;
  bool normalExit = false;
  int exitCode = -1;
  QByteArray output;
  QByteArray errors;
  QString errorString;

  bool succeeded() const { return finished && normalExit && exitCode == 0; }
};

// Runs `program` with `arguments` and waits for its end through the event
// loop, never blocking it: a desktop tool that hangs must not freeze the
// window. Past `limit` the program is killed; a program that outlives even
// that is left to end on its own and cleaned up then.
QCoro::Task<ProgramRun> runProgram(QString program, QStringList arguments, Millis limit);

}  // namespace zelk
