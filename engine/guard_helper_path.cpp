#include "engine/guard_helper_path.h"

#include <QFileInfo>

namespace zelk::engine {

QString installedGuardHelperPath() { return QStringLiteral(ZELK_GUARD_HELPER_PATH); }

QString installedCorePath() { return QStringLiteral(ZELK_INSTALLED_CORE_PATH); }

QString guardHelperPath(const QString& programFolder, const QString& installed) {
  const QFileInfo info(installed);
  if (!installed.isEmpty() && info.isAbsolute() && info.isFile() && info.isExecutable()) return installed;
  return programFolder + QStringLiteral("/zelk-guard-helper");
}

}  // namespace zelk::engine
