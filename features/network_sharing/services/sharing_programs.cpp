#include "features/network_sharing/services/sharing_programs.h"

#include <QCoreApplication>
#include <QDir>

namespace zelk {

QString sharingCoreProgramName() {
#ifdef Q_OS_WIN
  return QStringLiteral("zelk-share.exe");
#else
  return QStringLiteral("zelk-share");
#endif
}

QString sharingServiceToolName() {
#ifdef Q_OS_WIN
  return QStringLiteral("zelk-sharing-service.exe");
#else
  return QStringLiteral("zelk-sharing-service");
#endif
}

QString sharingProgramPath(const QString& name, const QString& folder) {
  const QString base = folder.isEmpty() ? QCoreApplication::applicationDirPath() : folder;
  return QDir(base).filePath(name);
}

}  // namespace zelk
