#include "core/storage/app_folders.h"

#include <QDir>
#include <QStandardPaths>

#include "core/storage/secure_file_io.h"

namespace zelk::AppFolders {

namespace {

QString platformDataRoot() {
#ifdef _WIN32
  return qEnvironmentVariable("APPDATA");
#else
  // A relative XDG_DATA_HOME is invalid and must be ignored.
  const QString xdg = qEnvironmentVariable("XDG_DATA_HOME");
  if (!xdg.isEmpty() && QDir::isAbsolutePath(xdg)) return xdg;
  return QDir::homePath() + QStringLiteral("/.local/share");
#endif
}

QString ensure(const QString& path) {
  makePrivateFolder(path);
  const QString canonical = QDir(path).canonicalPath();
  return canonical.isEmpty() ? QDir::cleanPath(QDir(path).absolutePath()) : canonical;
}

}  // namespace

QString appSupportPath() {
  return QDir::cleanPath(platformDataRoot() + QLatin1Char('/') + QLatin1String(kCompany) + QLatin1Char('/') +
                         QLatin1String(kProduct));
}

QString appSupport() { return ensure(appSupportPath()); }

QString documents() {
  QString folder = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
  if (folder.isEmpty()) folder = QDir::homePath() + QStringLiteral("/Documents");
  return ensure(folder);
}

QString logs() { return ensure(appSupport() + QStringLiteral("/logs")); }

}  // namespace zelk::AppFolders
