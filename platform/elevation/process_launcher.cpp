#include "platform/elevation/process_launcher.h"

#include <memory>

#include <QProcess>
#include <QProcessEnvironment>

#include <qcoro/qcoroprocess.h>

namespace zelk {

QCoro::Task<ProcessOutcome> QtProcessLauncher::run(QString program, QStringList arguments,
                                                   QMap<QString, QString> environment,
                                                   std::optional<std::chrono::milliseconds> limit) {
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
  auto finishing = qCoro(*process).waitForFinished(limit.value_or(std::chrono::milliseconds(-1)));
  const bool finished = co_await finishing;
  if (!finished) {
    process->kill();
    auto ending = qCoro(*process).waitForFinished(std::chrono::seconds(5));
    co_await ending;
    co_return outcome;
  }
  outcome.exitCode = process->exitStatus() == QProcess::NormalExit ? process->exitCode() : -1;
  outcome.standardOutput = process->readAllStandardOutput();
  co_return outcome;
}

bool QtProcessLauncher::startDetached(const QString& program, const QStringList& arguments) {
  return QProcess::startDetached(program, arguments);
}

}  // namespace zelk
