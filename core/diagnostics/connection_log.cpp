#include "core/diagnostics/connection_log.h"

#include <algorithm>
#include <coroutine>
#include <exception>
#include <stdexcept>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMetaObject>
#include <QThread>

#include "core/base/iso_time.h"
#include "core/base/program_end.h"
#include "core/diagnostics/redactor.h"
#include "core/storage/app_folders.h"

namespace zelk {

struct ConnectionLog::FileOp {
  enum class Kind { Append, DeleteFiles };
  Kind kind;
  QList<QByteArray> lines;  // UTF-8, each ended by a line feed
  bool done = false;
};

namespace {

const QString kFileName = QStringLiteral("connection.log");

// Resumes the awaiting coroutine on a later turn of the event loop, so that a
// caller never runs file work inside its own call.
struct NextTurn {
  bool await_ready() const noexcept { return QCoreApplication::instance() == nullptr; }
  void await_suspend(std::coroutine_handle<> h) const {
    QMetaObject::invokeMethod(
        QCoreApplication::instance(), [h] { h.resume(); }, Qt::QueuedConnection);
  }
  void await_resume() const noexcept {}
};

// Creates `path` with its parents; folders made here are for this user only,
// folders that already exist keep their mode.
bool makePrivateFolder(const QString& path) {
  const QFileInfo info(path);
  if (info.isDir()) return true;
  if (info.exists()) return false;
  const QString parent = info.absolutePath();
  if (parent != info.absoluteFilePath() && !makePrivateFolder(parent)) return false;
  return QDir().mkdir(info.absoluteFilePath(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner) ||
         QFileInfo(path).isDir();
}

QString fileError(const QString& action, const QFile& file) {
  return QStringLiteral("%1 %2: %3").arg(action, file.fileName(), file.errorString());
}

// Splits at line feed, carriage return plus line feed, or a lone carriage
// return; a final line ending gives no empty line after it.
void splitLines(const QString& text, QStringList& out) {
  qsizetype start = 0;
  const qsizetype n = text.size();
  for (qsizetype i = 0; i < n; ++i) {
    const QChar c = text.at(i);
    if (c != QLatin1Char('\n') && c != QLatin1Char('\r')) continue;
    out.append(text.mid(start, i - start));
    if (c == QLatin1Char('\r') && i + 1 < n && text.at(i + 1) == QLatin1Char('\n')) ++i;
    start = i + 1;
  }
  if (start < n) out.append(text.mid(start));
}

// Reads the last `limit` bytes of a log file into lines, dropping the first
// line when the read began inside the file (it is cut).
bool readTail(const QString& path, qint64 limit, QStringList& out, QString* error) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) {
    *error = fileError(QStringLiteral("Cannot read"), file);
    return false;
  }
  const qint64 size = file.size();
  const qint64 from = std::max<qint64>(0, size - limit);
  QByteArray bytes;
  if (!file.seek(from) || (bytes = file.read(size - from)).size() != size - from) {
    *error = fileError(QStringLiteral("Cannot read"), file);
    return false;
  }
  QStringList lines;
  splitLines(QString::fromUtf8(bytes), lines);  // malformed bytes become U+FFFD
  if (from > 0 && !lines.isEmpty()) lines.removeFirst();
  out.append(lines);
  return true;
}

}  // namespace

ConnectionLog& ConnectionLog::instance() {
  static ConnectionLog* const log = [] {
    auto* made = new ConnectionLog(defaultLogFolder, Clock::system());
    // The log belongs to the event loop of the application's main thread even
    // when a worker thread is the first to use it.
    if (auto* app = QCoreApplication::instance(); app != nullptr && made->thread() != app->thread()) {
      made->moveToThread(app->thread());
    }
    return made;
  }();
  return *log;
}

ConnectionLog::ConnectionLog(FolderSource logFolder, Clock& clock, QObject* parent)
    : QObject(parent), m_logFolder(std::move(logFolder)), m_clock(clock) {}

ConnectionLog::~ConnectionLog() = default;

QString ConnectionLog::redact(const QString& text) { return Redactor::redact(text); }

QString ConnectionLog::levelName(LogLevel level) {
  switch (level) {
    case LogLevel::Info:
      return QStringLiteral("INFO");
    case LogLevel::Warning:
      return QStringLiteral("WARNING");
    case LogLevel::Error:
      return QStringLiteral("ERROR");
  }
  return QStringLiteral("INFO");
}

void ConnectionLog::record(LogLevel level, const QString& category, const QString& message) noexcept {
  try {
    const WallTime time = m_clock.now();
    if (QThread::currentThread() != thread()) {
      QMetaObject::invokeMethod(
          this, [this, time, level, category, message] { recordAt(time, level, category, message); },
          Qt::QueuedConnection);
      return;
    }
    recordAt(time, level, category, message);
  } catch (...) {
    // Logging must never become the failure it reports.
  }
}

void ConnectionLog::recordAt(WallTime time, LogLevel level, const QString& category, const QString& message) {
  try {
    QString text = redact(message);
    if (text.size() > kMaxMessageLength) {
      qsizetype keep = kMaxMessageLength;
      // Never split a surrogate pair: half a character cannot be written as UTF-8.
      if (text.at(keep - 1).isHighSurrogate() && text.at(keep).isLowSurrogate()) --keep;
      text.truncate(keep);
      text += QChar(0x2026);
    }
    text.replace(QLatin1Char('\n'), QStringLiteral(" | "));
    text.remove(QLatin1Char('\r'));
    const QString line = isoUtc(time) + QStringLiteral(" [") + levelName(level) + QStringLiteral("] [") +
                         category + QStringLiteral("] ") + text;

    m_lines.append(line);
    if (m_lines.size() > kMaxLines) m_lines.remove(0, m_lines.size() - kMaxLines);
    scheduleNotification();

    if (!m_openBatch) {
      m_openBatch = std::make_shared<FileOp>(FileOp{FileOp::Kind::Append, {}, false});
      queue(m_openBatch);
    }
    m_openBatch->lines.append(line.toUtf8() + '\n');
  } catch (...) {
  }
}

void ConnectionLog::queue(std::shared_ptr<FileOp> op) {
  m_pendingOps.push_back(op);
  std::weak_ptr<Life> life = m_life;
  m_writeChain.run([this, life, op] { return runOp(this, life, op); });
}

QCoro::Task<> ConnectionLog::runOp(ConnectionLog* self, std::weak_ptr<Life> life,
                                   std::shared_ptr<FileOp> op) {
  if (life.expired()) co_return;
  co_await NextTurn{};
  if (life.expired()) co_return;
  auto initializing = self->initialize();
  co_await initializing;
  if (life.expired()) co_return;
  self->execute(*op);
}

SharedResult<> ConnectionLog::initialize() {
  if (!m_init) m_init = SharedResult<>::run(initTask(this, m_life));
  return *m_init;
}

QCoro::Task<> ConnectionLog::initTask(ConnectionLog* self, std::weak_ptr<Life> life) {
  co_await NextTurn{};
  if (life.expired()) co_return;
  self->initializeNow();
}

void ConnectionLog::initializeNow() {
  if (m_initRan) return;
  m_initRan = true;
  QStringList old;
  std::optional<QString> error;
  try {
    const QString folder = m_logFolder ? m_logFolder() : QString();
    if (folder.isEmpty()) throw std::runtime_error("The log folder is not known");
    if (!makePrivateFolder(folder)) {
      error = QStringLiteral("Cannot create the log folder %1").arg(folder);
    } else {
      m_logFile = QDir(folder).filePath(kFileName);
      // Oldest first, so the lines come out in the order they were written. An
      // unreadable file is reported and skipped; the others still count.
      for (const char* suffix : {".2", ".1", ""}) {
        const QString path = m_logFile + QLatin1String(suffix);
        QString readError;
        if (QFileInfo::exists(path) && !readTail(path, kMaxFileSize, old, &readError) && !error) {
          error = readError;
        }
      }
      const QFileInfo current(m_logFile);
      m_fileSize = current.isFile() ? current.size() : 0;
    }
  } catch (const std::exception& e) {
    error = QString::fromUtf8(e.what());
  } catch (...) {
    error = QStringLiteral("Unknown error while opening the log");
  }

  // Lines of earlier runs go before the ones recorded meanwhile; only those that
  // survive the cap are redacted again.
  const qsizetype keep = std::clamp<qsizetype>(kMaxLines - m_lines.size(), 0, old.size());
  QStringList merged;
  merged.reserve(keep + m_lines.size());
  for (qsizetype i = old.size() - keep; i < old.size(); ++i) merged.append(redact(old.at(i)));
  merged.append(m_lines);
  m_lines = std::move(merged);
  if (error) setLastError(redact(*error));
  scheduleNotification();
}

void ConnectionLog::execute(FileOp& op) {
  if (op.done) return;
  op.done = true;
  if (m_openBatch.get() == &op) m_openBatch.reset();
  const auto it = std::find_if(m_pendingOps.begin(), m_pendingOps.end(),
                               [&op](const std::shared_ptr<FileOp>& p) { return p.get() == &op; });
  std::shared_ptr<FileOp> keepAlive;
  if (it != m_pendingOps.end()) {
    keepAlive = *it;
    m_pendingOps.erase(it);
  }
  try {
    if (op.kind == FileOp::Kind::Append) {
      appendLines(op.lines);
    } else {
      deleteFiles();
    }
  } catch (...) {
    setLastError(QStringLiteral("Unknown error while writing the log"));
  }
}

void ConnectionLog::appendLines(const QList<QByteArray>& lines) {
  if (m_logFile.isEmpty()) return;  // memory only: the folder was never found
  const QString older = m_logFile + QStringLiteral(".1");
  const QString oldest = m_logFile + QStringLiteral(".2");
  QFile file(m_logFile);
  for (const QByteArray& bytes : lines) {
    const qint64 n = bytes.size();
    if (m_fileSize + n > kMaxFileSize && QFileInfo::exists(m_logFile)) {
      file.close();
      QFile oldestFile(oldest);
      QFile olderFile(older);
      if (oldestFile.exists() && !oldestFile.remove()) {
        setLastError(redact(fileError(QStringLiteral("Cannot delete"), oldestFile)));
        continue;
      }
      if (olderFile.exists() && !olderFile.rename(oldest)) {
        setLastError(redact(fileError(QStringLiteral("Cannot rename"), olderFile)));
        continue;
      }
      if (!file.rename(older)) {
        setLastError(redact(fileError(QStringLiteral("Cannot rename"), file)));
        file.setFileName(m_logFile);
        continue;
      }
      file.setFileName(m_logFile);
      m_fileSize = 0;
    }
    if (!file.isOpen() &&
        !file.open(QIODevice::WriteOnly | QIODevice::Append, QFile::ReadOwner | QFile::WriteOwner)) {
      setLastError(redact(fileError(QStringLiteral("Cannot open"), file)));
      continue;
    }
    if (file.write(bytes) != n || !file.flush()) {
      setLastError(redact(fileError(QStringLiteral("Cannot append to"), file)));
      file.close();
      continue;
    }
    m_fileSize += n;
    setLastError(std::nullopt);
  }
  file.close();
}

void ConnectionLog::deleteFiles() {
  std::optional<QString> error;
  if (!m_logFile.isEmpty()) {
    for (const char* suffix : {"", ".1", ".2"}) {
      QFile file(m_logFile + QLatin1String(suffix));
      if (file.exists() && !file.remove() && !error) error = fileError(QStringLiteral("Cannot delete"), file);
    }
    const QFileInfo current(m_logFile);
    m_fileSize = current.isFile() ? current.size() : 0;
  }
  setLastError(error ? std::optional<QString>(redact(*error)) : std::nullopt);
}

SharedResult<> ConnectionLog::flush() {
  auto waitFor = [](SharedResult<> init, SharedResult<> idle) -> QCoro::Task<> {
    co_await init;
    co_await idle;
  };
  return SharedResult<>::run(waitFor(initialize(), m_writeChain.idle()));
}

SharedResult<> ConnectionLog::clear() { return SharedResult<>::run(clearTask(m_life)); }

QCoro::Task<> ConnectionLog::clearTask(std::weak_ptr<Life> life) {
  auto initializing2 = initialize();
  co_await initializing2;
  if (life.expired()) co_return;
  m_lines.clear();
  scheduleNotification();
  // Lines recorded from now on belong after the deletion.
  m_openBatch.reset();
  queue(std::make_shared<FileOp>(FileOp{FileOp::Kind::DeleteFiles, {}, false}));
  auto flushing = flush();
  co_await flushing;
}

void ConnectionLog::flushSync() noexcept {
  try {
    if (QThread::currentThread() != thread()) return;
    initializeNow();
    m_openBatch.reset();
    while (!m_pendingOps.empty()) execute(*m_pendingOps.front());
  } catch (...) {
  }
}

void ConnectionLog::writeOutAtProgramEnd() {
  ProgramEnd::atLast(this, [this] { flushSync(); });
}

void ConnectionLog::setLastError(std::optional<QString> error) {
  if (error == m_lastError) return;
  m_lastError = std::move(error);
  scheduleNotification();
}

void ConnectionLog::scheduleNotification() {
  if (m_notificationScheduled) return;
  m_notificationScheduled = true;
  QMetaObject::invokeMethod(
      this,
      [this] {
        m_notificationScheduled = false;
        emit changed();
      },
      Qt::QueuedConnection);
}

// The path only: the log makes the folder when it first writes.
QString defaultLogFolder() { return AppFolders::appSupportPath() + QStringLiteral("/logs"); }

}  // namespace zelk
