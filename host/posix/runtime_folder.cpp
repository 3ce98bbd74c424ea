#include "host/posix/runtime_folder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <QFile>

namespace zelk::host::posix {

namespace {

bool isPrivateFolder(const QByteArray& path) {
  struct stat st {};
  if (lstat(path.constData(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) && st.st_uid == getuid() && (st.st_mode & 077) == 0;
}

}  // namespace

QString privateRuntimeFolder() {
  const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
  if (!runtime.isEmpty() && isPrivateFolder(runtime)) return QFile::decodeName(runtime);
  const QByteArray fallback = "/tmp/zelk-" + QByteArray::number(getuid());
  if (mkdir(fallback.constData(), 0700) != 0 && errno != EEXIST) return {};
  return isPrivateFolder(fallback) ? QFile::decodeName(fallback) : QString();
}

}  // namespace zelk::host::posix
