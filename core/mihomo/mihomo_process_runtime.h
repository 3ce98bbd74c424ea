#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <optional>

#include <QObject>
#include <QPointer>
#include <QProcess>
#include <QString>
#include <QStringDecoder>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include "core/base/clock.h"
#include "core/base/shared_result.h"
#include "core/diagnostics/connection_log.h"

namespace zelk {

// ConnectionLog.record(level, category, message).
using CoreLogFn = std::function<void(LogLevel, const QString&, const QString&)>;
// Hands the core's process id to the host, whose job ends the core with the program.
using WatchProcessFn = std::function<QCoro::Task<>(qint64 pid)>;

// Runs the one long-lived proxy core process: finds the executable, writes the
// configuration, starts and stops the process and keeps its recent output for
// the readiness and health checks.
class MihomoProcessRuntime : public QObject {
  Q_OBJECT

 public:
  struct Options {
    // The core's data folder (-d); empty: "mihomo" in the application-support folder.
    QString dataFolder;
    // The folder of the running program; empty: the application's own folder.
    QString programFolder;
    // Where the shipped geo files lie; empty: the installation's asset folder.
    QStringList shippedDataRoots;
    // Why the started core `pid` lacks the right its document's TUN or routing
    // mark needs; empty when it holds it. Unset: not asked.
    std::function<QString(qint64 pid)> rightMissing;
  };

  MihomoProcessRuntime(CoreLogFn log, WatchProcessFn watchProcess, Clock& clock = Clock::system(),
                       Options options = {}, QObject* parent = nullptr);
  ~MihomoProcessRuntime() override;

  QCoro::Task<> start(QString config);
  // Never fails on a process that is already gone.
  QCoro::Task<> stop();
  // Rewrites the configuration file for a hot reload.
  void replaceConfig(const QString& config);

  // The core executable, looked up from the environment and the program's own
  // folder (never the working folder, which anyone may have chosen).
  std::optional<QString> executablePath();

  QString recentLogs() const;
  // The kept lines the core wrote after `mark` (a value of lineMark()).
  QStringList keptLinesSince(quint64 mark) const;
  QStringList keptLines() const;
  // How many output lines arrived since the start; a mark for keptLinesSince.
  quint64 lineMark() const { return m_lineCount; }
  int recentStreamLimitErrors();
  bool isRunning() const;
  bool listenersReady() const;
  const QString& listenerText() const { return m_listenerText; }
  const QString& startedConfig() const { return m_config; }
  std::optional<QString> configPath() const { return m_configPath; }
  std::optional<qint64> processId() const;
  QString dataFolder() const;

  static constexpr int kKeptLines = 80;
  static constexpr Millis kTerminateWait{5000};
  static constexpr Millis kKillWait{2000};
  // The longest piece of core output kept without a line break (64 KiB of text).
  static constexpr qsizetype kMaxPartialLine = 64 * 1024;

 signals:
  // The core ended without being asked to.
  void exitedUnexpectedly(int exitCode);

 private:
  void appendLog(const QString& line);
  void readOutput(QProcess::ProcessChannel channel);
  void flushPartial(QString& pending);
  QCoro::Task<bool> waitForExit(QPointer<QProcess> process, Millis limit);
  QCoro::Task<> stopProcess();

  CoreLogFn m_log;
  WatchProcessFn m_watchProcess;
  Clock& m_clock;
  Options m_options;
  QPointer<QProcess> m_process;
  // The stop under way: a second stop waits for the same process to end.
  std::optional<SharedResult<>> m_stopping;
  std::optional<int> m_exitCode;
  // Kept apart: a finished process no longer reports its id.
  qint64 m_pid = 0;
  std::optional<QString> m_configPath;
  std::optional<QString> m_executable;
  struct Line {
    quint64 seq;
    QString text;
  };
  std::deque<Line> m_lines;
  quint64 m_lineCount = 0;
  QString m_listenerText;
  QString m_config = QStringLiteral("{}");
  std::deque<Millis> m_streamLimitStamps;
  QStringDecoder m_stdoutDecoder{QStringDecoder::Utf8};
  QStringDecoder m_stderrDecoder{QStringDecoder::Utf8};
  QString m_stdoutPending;
  QString m_stderrPending;
  // False once the runtime is destroyed: a start or stop that was waiting then
  // ends without touching it.
  std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

}  // namespace zelk
