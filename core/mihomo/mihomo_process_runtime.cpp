/*
 * Keeps one core process under control from launch to exit and turns its raw output into facts the
 * health checks can query. start() writes the document, clears what the previous run left,
 * launches the program and waits until it is up or has failed; a failure after the launch goes
 * through stop(). Both output pipes run through readOutput(), which cuts text into lines, into
 * appendLog(), which reports, numbers and stores them. m_process and m_exitCode together carry the
 * run state, and the signal handlers, isRunning() and stop() all depend on them.
 */
#include "core/mihomo/mihomo_process_runtime.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>

#include <nlohmann/json.hpp>

#include "core/api/platform_words.h"
#include "core/base/child_process.h"
#include "core/base/shared_result.h"
#include "core/base/timeout.h"
#include "core/mihomo/core_program.h"
#include "core/mihomo/geo_data.h"
#include "core/mihomo/mihomo_exceptions.h"
#include "core/mihomo/mihomo_state.h"
#include "core/storage/app_folders.h"
#include "core/storage/secure_file_io.h"

namespace zelk {

namespace {

const QString kExecutableName = QString::fromLatin1(kCoreProgramFile);

// TUN and the mark on the core's own packets both need the network right.
bool needsNetworkRight(const QString& config) {
  // Exceptions are off: text that is not JSON gives a discarded value, which is no object, so the
  // answer is false.
  const auto doc = nlohmann::json::parse(config.toStdString(), nullptr, false);
  if (!doc.is_object()) return false;
  // The key's presence is enough, whatever its value.
  if (doc.contains("routing-mark")) return true;
  const auto tun = doc.find("tun");
  if (tun == doc.end() || !tun->is_object()) return false;
  const auto enable = tun->find("enable");
  // The type test comes before get<bool>(), which throws on another type;
  // {"tun":{"enable":"true"}} holds a string and counts as off.
  return enable != tun->end() && enable->is_boolean() && enable->get<bool>();
}

}  // namespace

MihomoProcessRuntime::MihomoProcessRuntime(CoreLogFn log, WatchProcessFn watchProcess, Clock& clock,
                                           Options options, QObject* parent)
    : QObject(parent),
      m_log(std::move(log)),
      m_watchProcess(std::move(watchProcess)),
      m_clock(clock),
      m_options(std::move(options)) {}

// Blocks for up to kKillWait, as a destructor cannot await. A process that a running stop() has
// already taken out of m_process is still a child of this object and is deleted by QObject's
// destructor.
MihomoProcessRuntime::~MihomoProcessRuntime() {
  *m_alive = false;
  // A runtime torn down with a live core must not leave it behind.
  if (m_process) {
    QProcess* process = m_process;
    // Cut before the kill: waitForFinished() can emit finished, and its handler would report an
    // unexpected exit from an object being destroyed.
    process->disconnect(this);
    if (process->state() != QProcess::NotRunning) {
      process->kill();
      process->waitForFinished(int(kKillWait.count()));
    }
    delete process;
  }
}

QString MihomoProcessRuntime::dataFolder() const {
  if (!m_options.dataFolder.isEmpty()) return m_options.dataFolder;
  return QDir(AppFolders::appSupportPath()).filePath(QStringLiteral("mihomo"));
}

std::optional<QString> MihomoProcessRuntime::executablePath() {
  // The remembered path holds only while a file is still there; after a move or removal the search
  // runs again. The first candidate that is a file wins, so the environment variable overrides the
  // program folder.
  if (m_executable && QFileInfo(*m_executable).isFile()) return m_executable;
  QStringList candidates;
  const QString fromEnv = qEnvironmentVariable("TARNO_MIHOMO_PATH").trimmed();
  if (!fromEnv.isEmpty()) candidates << fromEnv;
  const QString programFolder =
      m_options.programFolder.isEmpty() ? QCoreApplication::applicationDirPath() : m_options.programFolder;
  if (!programFolder.isEmpty()) {
    const QDir dir(programFolder);
    candidates << dir.filePath(kExecutableName)
               << dir.filePath(QStringLiteral("data/app_assets/assets/mihomo/") + kExecutableName);
  }
  for (const QString& candidate : candidates) {
    if (QFileInfo(candidate).isFile()) {
      // Absolute, because start() gives the child the data folder as its working directory and a
      // relative path could then point elsewhere.
      m_executable = QFileInfo(candidate).absoluteFilePath();
      return m_executable;
    }
  }
  return std::nullopt;
}

// True from the moment start() creates the process, before the launch is confirmed, so a second
// start() is refused meanwhile. It turns false when the core exits or when a stop begins, even if
// the process is still ending.
bool MihomoProcessRuntime::isRunning() const { return m_process && !m_exitCode; }

// Empty until the launch is confirmed and after a stop. A core that ended by itself still reports
// its old id until the next start or stop.
std::optional<qint64> MihomoProcessRuntime::processId() const {
  if (!m_process || m_pid <= 0) return std::nullopt;
  return m_pid;
}

QString MihomoProcessRuntime::recentLogs() const { return keptLines().join(QLatin1Char('\n')); }

QStringList MihomoProcessRuntime::keptLines() const { return keptLinesSince(0); }

QStringList MihomoProcessRuntime::keptLinesSince(quint64 mark) const {
  QStringList out;
  for (const Line& line : m_lines) {
    // Numbers begin at 1, so mark 0 returns all kept lines. With mark 100 and 130 lines arrived,
    // 51 to 130 are kept and 101 to 130 returned; with 200 arrived, 101 to 120 are already gone.
    if (line.seq > mark) out << line.text;
  }
  return out;
}

bool MihomoProcessRuntime::listenersReady() const { return coreListenersReady(m_config, m_listenerText); }

int MihomoProcessRuntime::recentStreamLimitErrors() {
  const Millis now = m_clock.monotonic();
  // Stamps lie oldest first, so the loop can stop at the first recent one. At 45 s, a stamp from
  // 10 s is dropped (35 s old) and one from 25 s counts; exactly 30 s still counts.
  while (!m_streamLimitStamps.empty() && now - m_streamLimitStamps.front() > Millis(30000)) {
    m_streamLimitStamps.pop_front();
  }
  return int(m_streamLimitStamps.size());
}

void MihomoProcessRuntime::replaceConfig(const QString& config) {
  // The path is set by start() and survives a stop. Only the file changes here: the core is not
  // told, and startedConfig() keeps the document of the last start.
  if (!m_configPath) throw MihomoStartException(MihomoStartException::configNotWritten());
  // The file holds the controller secret: written private to the user.
  writeFileAtomically(*m_configPath, config.toUtf8());
}

QCoro::Task<> MihomoProcessRuntime::start(QString config) {
  // Both checks come before any write, so a refused start leaves the running core's file and kept
  // output as they were.
  if (isRunning()) throw MihomoStartException(MihomoStartException::alreadyRunning());
  const auto executable = executablePath();
  if (!executable) throw MihomoUnavailableException(MihomoUnavailableException::coreMissing());

  const QString folder = dataFolder();
  QStringList roots = m_options.shippedDataRoots;
  if (roots.isEmpty()) roots = shippedGeoDataRoots(m_options.programFolder);
  ensureBundledMihomoData(folder, roots);
  const QString configPath = QDir(folder).filePath(QStringLiteral("config.yaml"));
  writeFileAtomically(configPath, config.toUtf8());

  // Cleared before the new process can write: old listener text would otherwise count towards the
  // new core's readiness. Line numbers restart too, so a lineMark() from an earlier run has no
  // meaning in this one.
  m_lines.clear();
  m_lineCount = 0;
  m_listenerText.clear();
  m_config = config;
  m_streamLimitStamps.clear();
  m_exitCode.reset();
  m_pid = 0;
  m_configPath = configPath;
  // Fresh decoders drop half a character that the previous process may have left at its end.
  m_stdoutDecoder = QStringDecoder(QStringDecoder::Utf8);
  m_stderrDecoder = QStringDecoder(QStringDecoder::Utf8);
  m_stdoutPending.clear();
  m_stderrPending.clear();

  if (m_process) {
    // A process that ended on its own: its late notices must not reach us.
    m_process->disconnect(this);
    m_process->deleteLater();
  }
  // While TUN or the kill switch needs it, the copy of the core that carries
  // the right (Linux).
  const QString program = coreProgramToStart(*executable);
  auto* process = new QProcess(this);
  m_process = process;
  process->setProgram(program);
  process->setArguments({QStringLiteral("-d"), folder, QStringLiteral("-f"), configPath});
  process->setWorkingDirectory(folder);
  // Separate pipes let each stream have its own decoder and pending piece; merged, half a line of
  // one could be joined to the other.
  process->setProcessChannelMode(QProcess::SeparateChannels);
  // Also when the program crashes or is killed before the host's watcher
  // knows the core: ports 7890 and 9090 are never left held.
  endWithThisProgram(*process);
  // Each handler compares the process it was made for with m_process, so output from one that was
  // stopped or replaced is ignored.
  connect(process, &QProcess::readyReadStandardOutput, this, [this, process]() {
    if (process == m_process) readOutput(QProcess::StandardOutput);
  });
  connect(process, &QProcess::readyReadStandardError, this, [this, process]() {
    if (process == m_process) readOutput(QProcess::StandardError);
  });
  connect(process, &QProcess::finished, this, [this, process](int exitCode, QProcess::ExitStatus status) {
    if (process != m_process) return;
    // The rest of both pipes is read first, so the core's last words, even without a line break,
    // stand before the exit line in the log.
    readOutput(QProcess::StandardOutput);
    readOutput(QProcess::StandardError);
    flushPartial(m_stdoutPending);
    flushPartial(m_stderrPending);
    // After a crash the exit code has no meaning, so -1 stands for it; a normal exit with 1 stays
    // 1.
    const int code = status == QProcess::CrashExit ? -1 : exitCode;
    // Set before the signal goes out, so its receivers already see isRunning() as false.
    m_exitCode = code;
    appendLog(QStringLiteral("Mihomo exited with code ") + QString::number(code));
    m_log(LogLevel::Error, QStringLiteral("mihomo"),
          QStringLiteral("Core exited unexpectedly pid=") + QString::number(m_pid) +
              QStringLiteral(" exitCode=") + QString::number(code));
    emit exitedUnexpectedly(code);
  });

  const std::shared_ptr<bool> alive = m_alive;
  std::exception_ptr failure;
  try {
    // Connected before start(), which may signal the outcome while still in the call. Of the
    // errors only FailedToStart settles the launch; a later crash is left to the finished handler.
    SharedResult<bool> launched;
    connect(process, &QProcess::started, this, [launched]() mutable { launched.complete(true); });
    connect(process, &QProcess::errorOccurred, this, [launched](QProcess::ProcessError e) mutable {
      if (e == QProcess::FailedToStart) launched.complete(false);
    });
    process->start();
    const bool ok = co_await launched;
    if (!ok) throw std::runtime_error(process->errorString().toStdString());
    const qint64 pid = process->processId();
    m_pid = pid;
    m_log(LogLevel::Info, QStringLiteral("mihomo"),
          QStringLiteral("Core started pid=") + QString::number(pid));
    // A watcher that fails counts as a failed launch, so the core is stopped and not left running
    // unwatched.
    if (m_watchProcess) {
      auto m_watchProcessStep = m_watchProcess(pid);
      co_await m_watchProcessStep;
    }
  } catch (...) {
    // Only stored here, because co_await is not allowed inside a catch block and stop() has to be
    // awaited.
    failure = std::current_exception();
  }
  if (failure) {
    // The local copy of the flag is readable even when the runtime is gone; stop() would then
    // touch destroyed members.
    if (*alive) {
      auto stopping = stop();
      co_await stopping;
    }
    throw MihomoUnavailableException(QStringLiteral("无法启动 Mihomo: ") + *executable, failure);
  }
  // The kernel decides whether the started program holds the right, not the
  // file's attribute: without it TUN cannot open its device and every marked
  // dial fails, so the start fails with the reason instead.
  if (m_options.rightMissing && needsNetworkRight(config)) {
    // Asked after the launch because the check takes a process id. The core is stopped before the
    // throw, so no process outlives the refused start.
    const QString missing = m_options.rightMissing(m_pid);
    if (!missing.isEmpty()) {
      auto stopping = stop();
      co_await stopping;
      throw MihomoStartException(missing);
    }
  }
}

QCoro::Task<bool> MihomoProcessRuntime::waitForExit(QPointer<QProcess> process, Millis limit) {
  // A null or finished process counts as ended. Deletion during the wait does too, through
  // destroyed; false means that `limit` passed first.
  if (!process || process->state() == QProcess::NotRunning) co_return true;
  SharedResult<> exited;
  auto c = connect(process, &QProcess::finished, this, [exited]() mutable { exited.complete(); });
  auto d = connect(process, &QObject::destroyed, this, [exited]() mutable { exited.complete(); });
  auto sendingInTime = withTimeout(exited, limit, m_clock);
  const auto inTime = co_await sendingInTime;
  disconnect(c);
  disconnect(d);
  co_return inTime.has_value();
}

QCoro::Task<> MihomoProcessRuntime::stop() {
  // A stop while another one waits: it returns only when that process ended.
  if (!m_process && m_stopping && !m_stopping->isDone()) {
    // A copy, since another stop may replace m_stopping during the wait.
    const SharedResult<> pending = *m_stopping;
    co_await pending;
    co_return;
  }
  const SharedResult<> stopping = SharedResult<>::run(stopProcess());
  m_stopping = stopping;
  co_await stopping;
}

QCoro::Task<> MihomoProcessRuntime::stopProcess() {
  const std::shared_ptr<bool> alive = m_alive;
  QPointer<QProcess> process = m_process;
  // Cleared before terminate(), so the finished handler returns early and a requested exit is not
  // announced as unexpected.
  m_process = nullptr;
  if (process && !m_exitCode && process->state() != QProcess::NotRunning) {
    // Only a request: Windows console programs without a message loop ignore it, and the loop
    // below kills them after kTerminateWait.
    process->terminate();
    auto waitingForExitProcess = waitForExit(process, kTerminateWait);
    bool ended = co_await waitingForExitProcess;
    // A runtime destroyed meanwhile took its process along.
    if (!*alive) co_return;
    // A killed process cannot refuse; it only may take a while to go.
    while (!ended && process && process->state() != QProcess::NotRunning) {
      // Each round waits up to 2000 ms; a process that goes 3 s after the first kill is noticed in
      // the second round.
      process->kill();
      auto waitingForExitProcess2 = waitForExit(process, kKillWait);
      ended = co_await waitingForExitProcess2;
      if (!*alive) co_return;
    }
  }
  if (process) {
    process->disconnect(this);
    // Deleted later, as this may still be running inside one of the process's own signals.
    process->deleteLater();
  }
  m_exitCode.reset();
}

void MihomoProcessRuntime::readOutput(QProcess::ProcessChannel channel) {
  if (!m_process) return;
  m_process->setReadChannel(channel);
  const QByteArray bytes = m_process->readAll();
  if (bytes.isEmpty()) return;
  // Bytes that are not UTF-8 become replacement characters: a stray byte must
  // not stop the reading of every later line.
  QStringDecoder& decoder = channel == QProcess::StandardOutput ? m_stdoutDecoder : m_stderrDecoder;
  QString& pending = channel == QProcess::StandardOutput ? m_stdoutPending : m_stderrPending;
  // The decoder keeps an incomplete character between reads, so one whose bytes arrive in two
  // chunks comes out whole.
  pending += decoder.decode(bytes);
  static const QRegularExpression breaks(QStringLiteral("\r\n|\r|\n"));
  QStringList parts = pending.split(breaks);
  // The last part has no break yet and waits for more: "a\nb" logs "a" and keeps "b". If "\r\n" is
  // torn between two reads, the lone "\n" yields an empty part, which appendLog() drops.
  pending = parts.takeLast();
  for (const QString& part : parts) appendLog(part);
  // Output without a line break must not grow without bound: past the cap
  // the piece so far counts as a line of its own.
  while (pending.size() > kMaxPartialLine) {
    // 150000 pending characters become two lines of 65536, and 18928 stay pending.
    appendLog(pending.left(kMaxPartialLine));
    pending.remove(0, kMaxPartialLine);
  }
}

void MihomoProcessRuntime::flushPartial(QString& pending) {
  if (!pending.isEmpty()) appendLog(std::exchange(pending, QString()));
}

void MihomoProcessRuntime::appendLog(const QString& raw) {
  // Blank lines are dropped before counting and take no number.
  const QString line = raw.left(kMaxPartialLine).trimmed();
  if (line.isEmpty()) return;
  const QString lower = line.toLower();
  LogLevel level = LogLevel::Info;
  if (lower.contains(QLatin1String("level=error")) || lower.contains(QLatin1String("level=fatal"))) {
    level = LogLevel::Error;
  } else if (lower.contains(QLatin1String("level=warning")) || lower.contains(QLatin1String("level=warn"))) {
    level = LogLevel::Warning;
  }
  m_log(level, QStringLiteral("mihomo"), line);
  m_lines.push_back({++m_lineCount, line});
  // Kept apart from m_lines, where these early lines would be pushed out after 80 more. The match
  // is case-sensitive, unlike the level tests.
  if (line.contains(QLatin1String("RESTful API listening at:")) ||
      line.contains(QLatin1String("Mixed(http+socks) proxy listening at:"))) {
    m_listenerText += line + QLatin1Char('\n');
  }
  if (lower.contains(QLatin1String("too many open streams"))) {
    // Bounds the queue even when nobody calls recentStreamLimitErrors(), which therefore reports
    // 80 at most.
    if (m_streamLimitStamps.size() >= 80) m_streamLimitStamps.pop_front();
    m_streamLimitStamps.push_back(m_clock.monotonic());
  }
  while (m_lines.size() > std::size_t(kKeptLines)) m_lines.pop_front();
}

}  // namespace zelk
