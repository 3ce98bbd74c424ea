#include "engine/guard_helper_path.h"

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <QFile>
#include <QFileInfo>

namespace zelk::engine {

QString installedGuardHelperPath() { return QStringLiteral(ZELK_GUARD_HELPER_PATH); }

QString installedCorePath() { return QStringLiteral(ZELK_INSTALLED_CORE_PATH); }

QString guardHelperPath(const QString& programFolder, const QString& installed) {
  const QFileInfo info(installed);
  if (!installed.isEmpty() && info.isAbsolute() && info.isFile() && info.isExecutable()) return installed;
  return programFolder + QStringLiteral("/zelk-guard-helper");
}

bool isRootOnlyProgram(const QString& path, unsigned rootUid) {
#ifdef _WIN32
  (void)path;
  (void)rootUid;
  return true;
#else
  const QFileInfo info(path);
  // A link on the way could be pointed elsewhere between this check and the run.
  if (!info.isAbsolute() || info.canonicalFilePath() != info.absoluteFilePath()) return false;
  const auto rootOnly = [rootUid](const QString& entry, bool folder) {
    struct stat st {};
    if (::lstat(QFile::encodeName(entry).constData(), &st) != 0) return false;
    if (folder ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)) return false;
    return st.st_uid == rootUid && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
  };
  if (!rootOnly(info.absoluteFilePath(), false)) return false;
  for (QString folder = info.absolutePath();; folder = QFileInfo(folder).absolutePath()) {
    if (!rootOnly(folder, true)) return false;
    if (folder == QLatin1String("/")) return true;
  }
#endif
}

}  // namespace zelk::engine
