/*
 * Takes an exclusive flock without waiting and holds it through the open descriptor until release
 * or destruction.
 */
#include "core/storage/box_file_lock.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <QFile>

#include "core/storage/box_error.h"

namespace zelk {

std::unique_ptr<BoxFileLock> BoxFileLock::acquire(const QString& path) {
  const QByteArray native = QFile::encodeName(path);
  int fd;
  do {
    // With O_CLOEXEC a program started by exec does not inherit the descriptor, which would keep
    // the lock held.
    fd = ::open(native.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) throw BoxFileError(QStringLiteral("open"), path, errno);
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    // Saved first, since close may overwrite errno.
    const int error = errno;
    ::close(fd);
    if (error == EWOULDBLOCK) {
      throw BoxLockedError("the box is in use by another process (" + path.toStdString() + ")");
    }
    throw BoxFileError(QStringLiteral("lock"), path, error);
  }
  return std::unique_ptr<BoxFileLock>(new BoxFileLock(fd));
}

BoxFileLock::~BoxFileLock() { release(); }

void BoxFileLock::release() {
  if (m_fd < 0) return;
  ::flock(m_fd, LOCK_UN);
  ::close(m_fd);
  // A second release, such as the destructor's, then cannot close a reused descriptor number.
  m_fd = -1;
}

}  // namespace zelk
