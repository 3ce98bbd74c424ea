#include "core/storage/box_file_lock.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <QFile>

#include "core/storage/box_error.h"

namespace zelk {

struct BoxFileLock::Held {
  int fd;
};

BoxFileLock::BoxFileLock(std::unique_ptr<Held> held) : m_held(std::move(held)) {}

std::unique_ptr<BoxFileLock> BoxFileLock::acquire(const QString& path) {
  const QByteArray native = QFile::encodeName(path);
  int fd;
  do {
    fd = ::open(native.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) throw BoxFileError(QStringLiteral("open"), path, errno);
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    const int error = errno;
    ::close(fd);
    if (error == EWOULDBLOCK) {
      throw BoxLockedError("the box is in use by another process (" + path.toStdString() + ")");
    }
    throw BoxFileError(QStringLiteral("lock"), path, error);
  }
  return std::unique_ptr<BoxFileLock>(new BoxFileLock(std::make_unique<Held>(Held{fd})));
}

BoxFileLock::~BoxFileLock() { release(); }

void BoxFileLock::release() {
  if (!m_held) return;
  ::flock(m_held->fd, LOCK_UN);
  ::close(m_held->fd);
  m_held.reset();
}

}  // namespace zelk
