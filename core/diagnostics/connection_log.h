#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <optional>

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>

#include "core/base/clock.h"
#include "core/base/serial_chain.h"
#include "core/base/shared_result.h"

namespace zelk {

enum class LogLevel { Info, Warning, Error };

// The application's one diagnostic log: the last lines in memory for the logs
// dialog, and every line appended to a rotating file (connection.log, .1, .2).
// Recording never fails and never waits for the disk: file work is queued on a
// serial chain and runs on a later turn of the event loop, one batch per turn.
class ConnectionLog : public QObject {
  Q_OBJECT

 public:
  using FolderSource = std::function<QString()>;

  static constexpr int kMaxLines = 1000;
  static constexpr qint64 kMaxFileSize = 0x80000;
  static constexpr qsizetype kMaxMessageLength = 4000;

  // The log of this process: made on first use, never disposed.
  static ConnectionLog& instance();

  // `logFolder` names the folder of the log files; it is asked once, during
  // initialisation, and the folder is created when missing.
  ConnectionLog(FolderSource logFolder, Clock& clock, QObject* parent = nullptr);
  ~ConnectionLog() override;

  // Safe from any thread: another thread's line is handed to the log's own thread.
  void record(LogLevel level, const QString& category, const QString& message) noexcept;

  // Starts reading the old log files once; every call returns the same result,
  // which never fails (failures land in lastError).
  SharedResult<> initialize();

  static QString redact(const QString& text);

  QStringList entries() const { return m_lines; }
  QString text() const { return m_lines.join(QLatin1Char('\n')); }
  std::optional<QString> lastError() const { return m_lastError; }

  // Completes when initialisation and every file operation queued so far ended.
  SharedResult<> flush();
  // Empties the lines and deletes the log files.
  SharedResult<> clear();

  // Writes every queued line now, on the calling (log's) thread; for the moment
  // right before the process ends, when no later event-loop turn will come.
  void flushSync() noexcept;
  // Whatever ends the program, the lines reach the disk last of all that
  // happens then (ProgramEnd), after what the other end actions record.
  void writeOutAtProgramEnd();

  static QString levelName(LogLevel level);

 signals:
  void changed();

 private:
  struct FileOp;
  struct Life {};

  void recordAt(WallTime time, LogLevel level, const QString& category, const QString& message);
  void queue(std::shared_ptr<FileOp> op);
  static QCoro::Task<> runOp(ConnectionLog* self, std::weak_ptr<Life> life, std::shared_ptr<FileOp> op);
  static QCoro::Task<> initTask(ConnectionLog* self, std::weak_ptr<Life> life);
  QCoro::Task<> clearTask(std::weak_ptr<Life> life);
  void initializeNow();
  void execute(FileOp& op);
  void appendLines(const QList<QByteArray>& lines);
  void deleteFiles();
  void setLastError(std::optional<QString> error);
  void scheduleNotification();

  FolderSource m_logFolder;
  Clock& m_clock;
  QStringList m_lines;
  QString m_logFile;  // empty until initialisation found the folder
  qint64 m_fileSize = 0;
  std::optional<QString> m_lastError;
  SerialChain m_writeChain;
  std::optional<SharedResult<>> m_init;
  bool m_initRan = false;
  bool m_notificationScheduled = false;
  std::deque<std::shared_ptr<FileOp>> m_pendingOps;  // queued, not yet run, oldest first
  std::shared_ptr<FileOp> m_openBatch;               // where this turn's lines gather
  std::shared_ptr<Life> m_life = std::make_shared<Life>();
};

// Where the log files live unless told otherwise: "logs" in the
// application-support folder.
QString defaultLogFolder();

}  // namespace zelk
