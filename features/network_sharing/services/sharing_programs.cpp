#include "features/network_sharing/services/sharing_programs.h"

#include <QCoreApplication>
#include <QDir>

#include "core/api/platform_words.h"
#include "core/storage/app_storage.h"

namespace zelk {

QString sharingCoreProgramName() { return QString::fromLatin1(kSharingCoreProgramFile); }

QString sharingServiceToolName() { return QString::fromLatin1(kSharingServiceToolFile); }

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
