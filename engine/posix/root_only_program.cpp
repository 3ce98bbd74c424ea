#include "engine/posix/root_only_program.h"

#include <sys/stat.h>

#include <QFile>
#include <QFileInfo>

namespace zelk::engine {

bool isRootOnlyProgram(const QString& path, unsigned rootUid) {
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
}

}  // namespace zelk::engine
