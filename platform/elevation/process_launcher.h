#pragma once

#include <chrono>
#include <optional>

#include <QByteArray>
#include <QMap>
#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

namespace zelk {

struct ProcessOutcome {
  bool started = false;
  int exitCode = -1;  // -1 also when it crashed or ran out of time
  QByteArray standardOutput;
};

// The seam for child processes: a program and its argument vector, never a
// command line for a shell to split.
class ProcessLauncher {
 public:
  virtual ~ProcessLauncher() = default;
  // Runs the program to its end. `environment` adds to the inherited one. A
  // program still running after `limit` is ended, and its run counts as
  // failed; without a limit the run takes as long as the program.
  virtual QCoro::Task<ProcessOutcome> run(QString program, QStringList arguments,
                                          QMap<QString, QString> environment = {},
                                          std::optional<std::chrono::milliseconds> limit = std::nullopt) = 0;
  // Starts the program on its own; true when it started.
  virtual bool startDetached(const QString& program, const QStringList& arguments) = 0;
};

// QProcess with no shell in between.
class QtProcessLauncher final : public ProcessLauncher {
 public:
  QCoro::Task<ProcessOutcome> run(QString program, QStringList arguments,
                                  QMap<QString, QString> environment = {},
                                  std::optional<std::chrono::milliseconds> limit = std::nullopt) override;
  bool startDetached(const QString& program, const QStringList& arguments) override;
};

}  // namespace zelk
