#include "host/posix/runtime_folder.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>

namespace zelk::host::posix {

namespace {

bool isPrivateFolder(const QByteArray& path) {
  struct stat st {};
  if (lstat(path.constData(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) && st.st_uid == getuid() && (st.st_mode & 077) == 0;
}

QString homeFolder() {
  const QByteArray home = qgetenv("HOME");
  if (home.startsWith('/')) return QFile::decodeName(home);
  const struct passwd* entry = getpwuid(getuid());
  return entry && entry->pw_dir && entry->pw_dir[0] == '/' ? QFile::decodeName(entry->pw_dir) : QString();
}

// The user's cache folder: where nothing another account made can stand.
QString cacheFolder() {
  const QByteArray cache = qgetenv("XDG_CACHE_HOME");
  if (cache.startsWith('/')) return QFile::decodeName(cache);
  const QString home = homeFolder();
  return home.isEmpty() ? QString() : home + QStringLiteral("/.cache");
}

// Our own folder, made private when it was not; never through a link, never
// one of another account.
bool ownPrivateFolder(const QByteArray& path) {
  if (mkdir(path.constData(), 0700) != 0 && errno != EEXIST) return false;
  const int fd = open(path.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  const bool ours = fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == getuid() &&
                    ((st.st_mode & 077) == 0 || fchmod(fd, 0700) == 0);
  close(fd);
  return ours;
}

}  // namespace

QString privateRuntimeFolder() {
  const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
  if (!runtime.isEmpty() && isPrivateFolder(runtime)) return QFile::decodeName(runtime);
  const QString cache = cacheFolder();
  if (cache.isEmpty() || !QDir().mkpath(cache)) return {};
  const QString fallback = cache + QStringLiteral("/zelk-runtime");
  return ownPrivateFolder(QFile::encodeName(fallback)) ? fallback : QString();
}

}  // namespace zelk::host::posix
