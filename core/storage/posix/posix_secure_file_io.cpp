#include "core/storage/secure_file_io.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>

namespace zelk {

namespace {

QString describe(const QString& what, const QString& path, int code) {
  return QStringLiteral("%1 %2: %3 (errno %4)")
      .arg(what, path, QString::fromLocal8Bit(std::strerror(code)))
      .arg(code);
}

}  // namespace

FileIoError::FileIoError(const QString& what, const QString& path, int code)
    : std::runtime_error(describe(what, path, code).toStdString()), m_path(path), m_code(code) {}

namespace {

QByteArray native(const QString& path) { return QFile::encodeName(QDir::cleanPath(path)); }

// Closes a descriptor on every way out.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  int release() { return std::exchange(fd, -1); }
};

void writeAll(int fd, const QByteArray& data, const QString& path) {
  const char* at = data.constData();
  qsizetype left = data.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, at, static_cast<size_t>(left));
    if (n < 0) {
      if (errno == EINTR) continue;
      throw FileIoError(QStringLiteral("Cannot write"), path, errno);
    }
    at += n;
    left -= n;
  }
}

void syncFolderOf(const QString& path) {
  const QByteArray folder = native(QFileInfo(path).absolutePath());
  Fd dir{::open(folder.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (dir.fd < 0) throw FileIoError(QStringLiteral("Cannot open folder"), QFile::decodeName(folder), errno);
  // Some file systems refuse fsync on folders; the rename itself is done by then.
  if (::fsync(dir.fd) != 0 && errno != EINVAL && errno != EROFS) {
    throw FileIoError(QStringLiteral("Cannot flush folder"), QFile::decodeName(folder), errno);
  }
}

}  // namespace

void makePrivateFolder(const QString& path) {
  const QString clean = QDir::cleanPath(QDir(path).absolutePath());
  const QStringList parts = clean.split(QLatin1Char('/'), Qt::SkipEmptyParts);
  QString current;
  for (const QString& part : parts) {
    current += QLatin1Char('/') + part;
    const QByteArray name = QFile::encodeName(current);
    if (::mkdir(name.constData(), 0700) == 0) {
      // The umask may have taken bits we need; this folder is ours, so set it exactly.
      if (::chmod(name.constData(), 0700) != 0)
        throw FileIoError(QStringLiteral("Cannot set mode of"), current, errno);
      continue;
    }
    const int error = errno;
    struct stat st {};
    if (error == EEXIST && ::stat(name.constData(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    throw FileIoError(QStringLiteral("Cannot create folder"), current, error == EEXIST ? ENOTDIR : error);
  }
}

void writeFileAtomically(const QString& path, const QByteArray& data) {
  const QByteArray target = native(path);
  QByteArray pattern = target + ".tmp-XXXXXX";
  // mkstemp creates the file 0600, so the content is never readable by others.
  Fd file{::mkostemp(pattern.data(), O_CLOEXEC)};
  if (file.fd < 0) throw FileIoError(QStringLiteral("Cannot create a temporary file for"), path, errno);
  const QString temp = QFile::decodeName(pattern);
  struct RemoveTemp {
    QByteArray name;
    bool armed = true;
    ~RemoveTemp() {
      if (armed) ::unlink(name.constData());
    }
  } cleanup{pattern};

  writeAll(file.fd, data, temp);
  if (::fsync(file.fd) != 0) throw FileIoError(QStringLiteral("Cannot flush"), temp, errno);
  if (::close(file.release()) != 0) throw FileIoError(QStringLiteral("Cannot close"), temp, errno);
  if (::rename(pattern.constData(), target.constData()) != 0) {
    throw FileIoError(QStringLiteral("Cannot replace"), path, errno);
  }
  cleanup.armed = false;
  syncFolderOf(path);
}

void createPrivateFile(const QString& path) {
  const QByteArray name = native(path);
  Fd file{::open(name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600)};
  if (file.fd < 0) throw FileIoError(QStringLiteral("Cannot create"), path, errno);
  if (::fchmod(file.fd, 0600) != 0) throw FileIoError(QStringLiteral("Cannot set mode of"), path, errno);
}

QByteArray readWholeFile(const QString& path) {
  const QByteArray name = native(path);
  Fd file{::open(name.constData(), O_RDONLY | O_CLOEXEC)};
  if (file.fd < 0) throw FileIoError(QStringLiteral("Cannot open"), path, errno);
  QByteArray out;
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(file.fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw FileIoError(QStringLiteral("Cannot read"), path, errno);
    }
    if (n == 0) break;
    out.append(buffer, n);
  }
  return out;
}

QString moveFileAside(const QString& path, const QString& suffix) {
  const QByteArray from = native(path);
  for (int attempt = 0; attempt < 1000; ++attempt) {
    const QString to = path + suffix + (attempt == 0 ? QString() : QStringLiteral("-%1").arg(attempt));
    const QByteArray toName = native(to);
    // link + unlink never replaces an existing file, unlike rename.
    if (::link(from.constData(), toName.constData()) == 0) {
      if (::unlink(from.constData()) != 0) {
        const int error = errno;
        ::unlink(toName.constData());
        throw FileIoError(QStringLiteral("Cannot move aside"), path, error);
      }
      syncFolderOf(path);
      return to;
    }
    if (errno == EEXIST) continue;
    // File systems without hard links: fall back to a rename when the name is free.
    if (errno == EPERM || errno == EOPNOTSUPP || errno == EXDEV) {
      struct stat st {};
      if (::lstat(toName.constData(), &st) == 0) continue;
      if (::rename(from.constData(), toName.constData()) != 0) {
        throw FileIoError(QStringLiteral("Cannot move aside"), path, errno);
      }
      syncFolderOf(path);
      return to;
    }
    throw FileIoError(QStringLiteral("Cannot move aside"), path, errno);
  }
  throw FileIoError(QStringLiteral("Cannot move aside"), path, EEXIST);
}

}  // namespace zelk
