#include "core/storage/app_folders.h"

#include <QDir>
#include <QStandardPaths>

#include "core/storage/secure_file_io.h"

namespace zelk::AppFolders {

namespace {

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
