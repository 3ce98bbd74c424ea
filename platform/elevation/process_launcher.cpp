#include "platform/elevation/process_launcher.h"

#include <memory>

#include <QProcess>
#include <QProcessEnvironment>

#include <qcoro/qcoroprocess.h>

namespace zelk {

QCoro::Task<ProcessOutcome> QtProcessLauncher::run(QString program, QStringList arguments,
                                                   QMap<QString, QString> environment) {
  auto process = std::make_unique<QProcess>();
  if (!environment.isEmpty()) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (auto it = environment.cbegin(); it != environment.cend(); ++it) env.insert(it.key(), it.value());
    process->setProcessEnvironment(env);
  }
  process->setProgram(program);
  process->setArguments(arguments);
  process->setProcessChannelMode(QProcess::SeparateChannels);
  ProcessOutcome outcome;
  auto starting = qCoro(*process).start(QIODevice::ReadOnly, std::chrono::seconds(30));
  const bool started = co_await starting;
  if (!started) co_return outcome;
  outcome.started = true;
  // Elevation prompts wait for the user: no limit on the run itself.
  auto finishing = qCoro(*process).waitForFinished(std::chrono::milliseconds(-1));
  co_await finishing;
  outcome.exitCode = process->exitStatus() == QProcess::NormalExit ? process->exitCode() : -1;
  outcome.standardOutput = process->readAllStandardOutput();
  co_return outcome;
}

bool QtProcessLauncher::startDetached(const QString& program, const QStringList& arguments) {
  return QProcess::startDetached(program, arguments);
}

}  // namespace zelk
