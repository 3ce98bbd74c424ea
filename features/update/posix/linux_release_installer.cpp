#include "features/update/posix/linux_release_installer.h"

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
                                             ReleaseArchiveLimits limits)
    : m_executable(std::move(runningExecutable)),
      m_start(std::move(start)),
      m_exit(std::move(exit)),
      m_limits(limits) {}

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

bool LinuxReleaseInstaller::startDetached(const QString& program, const QStringList& arguments,
                                          const QString& logFile) {
  QProcess process;
  process.setProgram(program);
  process.setArguments(arguments);
  process.setStandardInputFile(QProcess::nullDevice());
  process.setStandardOutputFile(logFile, QIODevice::Append);
  process.setStandardErrorFile(logFile, QIODevice::Append);
  return process.startDetached();
}

SharedResult<> LinuxReleaseInstaller::install(const QString& file, const UpdateInfo& info) {
  return SharedResult<>::run(installTask(file, info));
}

QCoro::Task<> LinuxReleaseInstaller::installTask(QString file, UpdateInfo info) {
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

  // Only the running release stays: older ones and half-unpacked leftovers go.
  for (const QFileInfo& old :
       QDir(releases).entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot)) {
    if (old.absoluteFilePath() == running) continue;
    if (old.isDir() && !old.isSymLink()) {
      QDir(old.absoluteFilePath()).removeRecursively();
    } else {
      QFile::remove(old.absoluteFilePath());
    }
  }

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
  const bool started =
      m_start && m_start(QDir(current).filePath(QStringLiteral("Zelk")),
                         {QStringLiteral("--wait-for-restart"), QStringLiteral("--updated")}, log);
  if (!started) {
    pointLink(current, *previous);
    dropRelease();
    throw UpdateError(QStringLiteral("无法启动新版本"));
  }
  if (m_exit) {
    SharedResult<> ending = m_exit();
    co_await ending;
  }
}

}  // namespace zelk
