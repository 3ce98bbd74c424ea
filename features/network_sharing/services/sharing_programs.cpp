#include "features/network_sharing/services/sharing_programs.h"

#include <QCoreApplication>
#include <QDir>

#include "core/storage/app_storage.h"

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

QString sharingXrayProgram(const AppStorage& storage) {
  const QString fromEnvironment = qEnvironmentVariable(kSharingXrayEnvironment).trimmed();
  if (!fromEnvironment.isEmpty()) return fromEnvironment;
  QString stored;
  try {
    stored = storage.get<QString>(QString::fromLatin1(kSharingXraySetting)).value_or(QString()).trimmed();
  } catch (...) {
    // A value of another kind is no value.
  }
  return stored;
}

}  // namespace zelk
