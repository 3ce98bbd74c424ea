#include "platform/posix/program_run.h"

#include <QProcess>

#include "core/base/shared_result.h"
#include "platform/queued_completion.h"

namespace zelk {

namespace {

// Resolves `ended` with true at the process's end, with false when it cannot
// start or `limit` passes first.
SharedResult<bool> endOf(QProcess* process, Millis limit, std::unique_ptr<Timer>& timer) {
  SharedResult<bool> ended;
  QObject::connect(process, &QProcess::finished, process, [ended] { completeQueued(ended, true); });
  QObject::connect(process, &QProcess::errorOccurred, process, [ended](QProcess::ProcessError error) {
    if (error == QProcess::FailedToStart) completeQueued(ended, false);
  });
  timer = Clock::system().createTimer();
  timer->start(limit, false, [ended]() mutable {
    if (!ended.isDone()) ended.complete(false);
  });
  return ended;
}

// How long a killed program may take to go.
constexpr Millis kKillGrace{2000};

}  // namespace

QCoro::Task<ProgramRun> runProgram(QString program, QStringList arguments, Millis limit) {
  // Owned by hand: a program that outlives its kill must not be destroyed
  // while running, which would block until it ends.
  auto* process = new QProcess();
  process->setProgram(program);
  process->setArguments(arguments);
  std::unique_ptr<Timer> limitTimer;
  const SharedResult<bool> ending = endOf(process, limit, limitTimer);
  process->start(QIODevice::ReadOnly);
  const bool finished = co_await ending;
  limitTimer.reset();
  ProgramRun run;
  run.finished = finished;
  if (finished) {
    run.normalExit = process->exitStatus() == QProcess::NormalExit;
    run.exitCode = process->exitCode();
    run.output = process->readAllStandardOutput();
    run.errors = process->readAllStandardError();
  } else {
    run.startFailed = process->error() == QProcess::FailedToStart;
    run.errorString = process->errorString();
    if (process->state() != QProcess::NotRunning) {
      std::unique_ptr<Timer> graceTimer;
      const SharedResult<bool> killed = endOf(process, kKillGrace, graceTimer);
      process->kill();
      co_await killed;
    }
  }
  if (process->state() == QProcess::NotRunning) {
    process->deleteLater();
  } else {
    QObject::connect(process, &QProcess::finished, process, &QObject::deleteLater);
  }
  co_return run;
}

}  // namespace zelk
