#include "features/update/posix/linux_release_installer.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFileInfo>
#include <QFuture>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtConcurrent/QtConcurrentRun>

#include <qcoro/qcorofuture.h>

#include "core/i18n/app_i18n.h"

namespace zelk {

namespace {

const QString kNotUpdatable = QStringLiteral(
    "当前程序不是从可自动更新的安装目录运行（需要 releases/<版本> 与 current 链接），请手动安装新版本");

QByteArray releaseLocal(const QString& path) { return QFile::encodeName(path); }

std::optional<QString> readLink(const QString& path) {
  char buffer[4096];
  const ssize_t n = ::readlink(releaseLocal(path).constData(), buffer, sizeof buffer - 1);
  if (n < 0) return std::nullopt;
  return QFile::decodeName(QByteArray(buffer, n));
}

// Points `link` at `target` in one step: a new link beside it renamed over it.
bool pointLink(const QString& link, const QString& target) {
  const QString fresh = link + QStringLiteral(".new");
  ::unlink(releaseLocal(fresh).constData());
  if (::symlink(releaseLocal(target).constData(), releaseLocal(fresh).constData()) != 0) return false;
  if (::rename(releaseLocal(fresh).constData(), releaseLocal(link).constData()) != 0) {
    ::unlink(releaseLocal(fresh).constData());
    return false;
  }
  return true;
}

bool isExecutableFile(const QString& path) {
  struct stat st {};
  return ::lstat(releaseLocal(path).constData(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & S_IXUSR);
}

}  // namespace

LinuxReleaseInstaller::LinuxReleaseInstaller(QString runningExecutable, StartProgram start, ExitProgram exit,
                                             ReleaseArchiveLimits limits, Clock& clock, ProcessEnded ended)
    : m_executable(std::move(runningExecutable)),
      m_start(std::move(start)),
      m_exit(std::move(exit)),
      m_limits(limits),
      m_clock(clock),
      m_ended(std::move(ended)) {}

std::optional<QString> LinuxReleaseInstaller::layoutRoot(const QString& executable) {
  const QFileInfo exe(executable);
  const QString release = QFileInfo(exe.canonicalFilePath()).absolutePath();
  if (release.isEmpty()) return std::nullopt;
  const QFileInfo releases(QFileInfo(release).absolutePath());
  if (releases.fileName() != QLatin1String("releases")) return std::nullopt;
  const QString root = releases.absolutePath();
  const QFileInfo current(QDir(root).filePath(QStringLiteral("current")));
  if (!current.isSymLink() || current.canonicalFilePath() != release) return std::nullopt;
  return root;
}

bool LinuxReleaseInstaller::isReleaseName(const QString& version) {
  static const QRegularExpression allowed(QStringLiteral("^[0-9A-Za-z._+-]+$"));
  return version != QLatin1String(".") && version != QLatin1String("..") && allowed.match(version).hasMatch();
}

qint64 LinuxReleaseInstaller::startDetached(const QString& program, const QStringList& arguments,
                                            const QString& logFile) {
  QProcess process;
  process.setProgram(program);
  process.setArguments(arguments);
  process.setStandardInputFile(QProcess::nullDevice());
  process.setStandardOutputFile(logFile, QIODevice::Append);
  process.setStandardErrorFile(logFile, QIODevice::Append);
  qint64 pid = 0;
  return process.startDetached(&pid) ? pid : 0;
}

bool LinuxReleaseInstaller::processEnded(qint64 pid) {
  QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
  if (!stat.open(QIODevice::ReadOnly)) return true;
  const QByteArray text = stat.readAll();
  const qsizetype close = text.lastIndexOf(')');
  return close < 0 || text.mid(close + 2, 1) == "Z";
}

QString LinuxReleaseInstaller::notStartedText(const QString& runningVersion) {
  return AppI18n::pickCurrent(QStringLiteral("The update could not start; still on {version}"),
                              QStringLiteral("更新未能启动，仍在使用 {version}"))
      .replace(QStringLiteral("{version}"), runningVersion);
}

void LinuxReleaseInstaller::confirmStarted() {
  if (m_confirmed) m_confirmed->complete();
}

QString LinuxReleaseInstaller::checkInstallable(const UpdateInfo& info) const {
  const std::optional<QString> found = layoutRoot(m_executable);
  if (!found) throw UpdateError(kNotUpdatable);
  const QString root = *found;
  const QString version = info.latestVersion;
  if (!isReleaseName(version)) throw UpdateError(QStringLiteral("新版本号无效：") + version);
  const QString releases = QDir(root).filePath(QStringLiteral("releases"));
  const QString running = QFileInfo(QFileInfo(m_executable).canonicalFilePath()).absolutePath();
  const QString destination = QDir(releases).filePath(version);
  if (QFileInfo(destination).absoluteFilePath() == running || QFileInfo::exists(destination) ||
      QFileInfo(destination).isSymLink())
    throw UpdateError(QStringLiteral("该版本已经安装：") + version);
  // The new release goes into releases/ and `current` is replaced in root/.
  for (const QString& folder : {root, releases}) {
    if (::access(releaseLocal(folder).constData(), W_OK | X_OK) != 0)
      throw UpdateError(QStringLiteral("安装目录不可写：") + folder);
  }
  return root;
}

SharedResult<> LinuxReleaseInstaller::preflight(const UpdateInfo& info) {
  try {
    checkInstallable(info);
  } catch (...) {
    return SharedResult<>::failed(std::current_exception());
  }
  return SharedResult<>::completed();
}

SharedResult<> LinuxReleaseInstaller::install(const QString& file, const UpdateInfo& info) {
  return SharedResult<>::run(installTask(file, info));
}

QCoro::Task<bool> LinuxReleaseInstaller::waitForConfirmation(qint64 pid) {
  SharedResult<> confirmed;
  m_confirmed = confirmed;
  // Settled by the confirmation, by the new program's end (seen on the
  // watch) or by the limit, whichever comes first.
  auto settled = std::make_shared<SharedResult<>>();
  confirmed.onDone([settled] {
    if (!settled->isDone()) settled->complete();
  });
  // One shot at a time, armed again from its own firing: the wait may end
  // inside it, and the timer belongs to the installer, not to this frame.
  if (!m_watch) m_watch = m_clock.createTimer();
  auto waited = std::make_shared<Millis>(0);
  auto tick = std::make_shared<std::function<void()>>();
  *tick = [this, settled, waited, pid, weakTick = std::weak_ptr<std::function<void()>>(tick)] {
    if (settled->isDone()) return;
    *waited += kWatchInterval;
    if ((m_ended && m_ended(pid)) || *waited >= kConfirmLimit) {
      settled->complete();
      return;
    }
    if (auto again = weakTick.lock()) m_watch->start(kWatchInterval, false, *again);
  };
  m_watch->start(kWatchInterval, false, *tick);
  SharedResult<> done = *settled;
  co_await done;
  m_watch->stop();
  m_confirmed.reset();
  co_return confirmed.isDone();
}

QCoro::Task<> LinuxReleaseInstaller::installTask(QString file, UpdateInfo info) {
  const QString root = checkInstallable(info);
  const QString version = info.latestVersion;
  const QString releases = QDir(root).filePath(QStringLiteral("releases"));
  const QString running = QFileInfo(QFileInfo(m_executable).canonicalFilePath()).absolutePath();
  const QString destination = QDir(releases).filePath(version);

  QTemporaryDir staging(QDir(releases).filePath(QStringLiteral(".staging-XXXXXX")));
  if (!staging.isValid()) throw UpdateError(QStringLiteral("无法创建安装目录：") + staging.errorString());
  const QString stagingPath = staging.path();
  const ReleaseArchiveLimits limits = m_limits;
  QFuture<QString> unpacking = QtConcurrent::run(
      [file, stagingPath, limits] { return extractReleaseArchive(file, stagingPath, limits); });
  const QString unpackError = co_await unpacking;
  if (!unpackError.isEmpty()) throw UpdateError(unpackError);
  if (!isExecutableFile(QDir(stagingPath).filePath(QStringLiteral("Zelk"))))
    throw UpdateError(QStringLiteral("安装包中缺少可执行的 Zelk"));
  // The temporary folder is made private; the release is read by whoever
  // runs the program.
  ::chmod(releaseLocal(stagingPath).constData(), 0755);
  if (::rename(releaseLocal(stagingPath).constData(), releaseLocal(destination).constData()) != 0)
    throw UpdateError(QStringLiteral("无法放置新版本"));
  staging.setAutoRemove(false);

  const QString current = QDir(root).filePath(QStringLiteral("current"));
  const std::optional<QString> previous = readLink(current);
  auto dropRelease = [&destination] { QDir(destination).removeRecursively(); };
  if (!previous || !pointLink(current, QStringLiteral("releases/") + version)) {
    dropRelease();
    throw UpdateError(QStringLiteral("无法切换到新版本"));
  }
  const QString log = QDir(QFileInfo(file).absolutePath()).filePath(QStringLiteral("install.log"));
  const qint64 pid = m_start ? m_start(QDir(current).filePath(QStringLiteral("Zelk")),
                                       {QStringLiteral("--wait-for-restart"), QStringLiteral("--updated"),
                                        QStringLiteral("--confirm-update")},
                                       log)
                             : 0;
  if (pid <= 0) {
    pointLink(current, *previous);
    dropRelease();
    throw UpdateError(QStringLiteral("无法启动新版本"));
  }
  // A program that starts and then dies (a missing library) must not leave
  // `current` on it: every later start would fail.
  QCoro::Task<bool> confirming = waitForConfirmation(pid);
  const bool confirmed = co_await confirming;
  if (!confirmed) {
    pointLink(current, *previous);
    if (!m_ended(pid)) ::kill(static_cast<pid_t>(pid), SIGKILL);
    dropRelease();
    throw UpdateError(notStartedText(QFileInfo(running).fileName()));
  }

  // Only the running release and the new one stay: older ones and
  // half-unpacked leftovers go, now that the new one is known to run.
  for (const QFileInfo& old :
       QDir(releases).entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot)) {
    if (old.absoluteFilePath() == running ||
        old.absoluteFilePath() == QFileInfo(destination).absoluteFilePath())
      continue;
    if (old.isDir() && !old.isSymLink()) {
      QDir(old.absoluteFilePath()).removeRecursively();
    } else {
      QFile::remove(old.absoluteFilePath());
    }
  }
  if (m_exit) {
    SharedResult<> ending = m_exit();
    co_await ending;
  }
}

}  // namespace zelk
