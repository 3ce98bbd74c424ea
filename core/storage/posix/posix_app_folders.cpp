#include "core/storage/app_folders.h"

#include <QDir>

namespace zelk::AppFolders {

QString platformDataRoot() {
  // A relative XDG_DATA_HOME is invalid and must be ignored.
  const QString xdg = qEnvironmentVariable("XDG_DATA_HOME");
  if (!xdg.isEmpty() && QDir::isAbsolutePath(xdg)) return xdg;
  return QDir::homePath() + QStringLiteral("/.local/share");
}

}  // namespace zelk::AppFolders
