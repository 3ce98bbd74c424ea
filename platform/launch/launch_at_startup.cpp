#include "platform/launch/launch_at_startup.h"

#include <QDir>
#include <QFileInfo>

#ifdef Q_OS_WIN
#include "platform/launch/windows_launch_at_startup.h"
#else
#include "platform/launch/posix/desktop_entry_text.h"
#include "platform/launch/posix/xdg_autostart.h"
#endif

namespace zelk {

QString startupExecutablePath(const QString& path) {
#ifdef Q_OS_WIN
  return QLatin1Char('"') + path + QLatin1Char('"');
#else
  return posix::desktopExecArgument(path);
#endif
}

namespace {

QString programPath(const QString& executablePath) {
  const QFileInfo program(executablePath);
  const QDir release = program.absoluteDir();
  QDir releases = release;
  if (!releases.cdUp() || releases.dirName() != QLatin1String("releases")) return executablePath;
  QDir root = releases;
  if (!root.cdUp()) return executablePath;
  const QFileInfo current(root.filePath(QStringLiteral("current")));
  if (!current.isSymLink()) return executablePath;
  const QString target = QFileInfo(current.symLinkTarget()).canonicalFilePath();
  if (target.isEmpty() || target != QFileInfo(release.absolutePath()).canonicalFilePath())
    return executablePath;
  return current.absoluteFilePath() + QLatin1Char('/') + program.fileName();
}

}  // namespace

QString startupProgramPath(const QString& executablePath) {
  // The toolkit gives paths with forward slashes; the login entry holds the
  // path as the system writes it, and so did the older form it repairs.
  return QDir::toNativeSeparators(programPath(executablePath));
}

app::LaunchAtStartup& platformLaunchAtStartup() {
#ifdef Q_OS_WIN
  static WindowsLaunchAtStartup facility;
#else
  static posix::XdgLaunchAtStartup facility;
#endif
  return facility;
}

}  // namespace zelk
