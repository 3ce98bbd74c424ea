#include "core/storage/box_file.h"

#include <cerrno>
#include <limits>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QFile>

#include "core/storage/box_error.h"

namespace zelk {

namespace {

template <typename Call>
auto retryOnInterrupt(Call call) {
  decltype(call()) rc;
  do {
    rc = call();
  } while (rc < 0 && errno == EINTR);
  return rc;
}

class PosixBoxFile final : public BoxFile {
 public:
  PosixBoxFile(int fd, QString path) : m_fd(fd), m_path(std::move(path)) {}
  ~PosixBoxFile() override { close(); }

  std::uint64_t size() override {
    struct stat st {};
    if (::fstat(checked(), &st) != 0) fail("stat");
    return static_cast<std::uint64_t>(st.st_size);
  }

  QByteArray readAll() override {
    QByteArray out(static_cast<qsizetype>(size()), Qt::Uninitialized);
    const std::size_t got = readAt(0, out.data(), static_cast<std::size_t>(out.size()));
    out.truncate(static_cast<qsizetype>(got));
    return out;
  }

  // The box's lock keeps other processes from cutting the file short while
  // it is mapped, and the mapping ends with the opening that asked for it.
  BoxFileBytes readWhole() override {
    const std::uint64_t length = size();
    if (length == 0 || length > std::numeric_limits<std::size_t>::max()) return BoxFile::readWhole();
    const auto bytes = static_cast<std::size_t>(length);
    void* mapped = ::mmap(nullptr, bytes, PROT_READ, MAP_PRIVATE | MAP_POPULATE, checked(), 0);
    if (mapped == MAP_FAILED) return BoxFile::readWhole();
    std::shared_ptr<const void> owner(mapped,
                                      [bytes](const void* at) { ::munmap(const_cast<void*>(at), bytes); });
    return {std::string_view(static_cast<const char*>(mapped), bytes), std::move(owner)};
  }

  std::size_t readAt(std::uint64_t offset, char* buffer, std::size_t length) override {
    std::size_t done = 0;
    while (done < length) {
      const ssize_t n = retryOnInterrupt([&] {
        return ::pread(checked(), buffer + done, length - done, static_cast<off_t>(offset + done));
      });
      if (n < 0) fail("read");
      if (n == 0) break;
      done += static_cast<std::size_t>(n);
    }
    return done;
  }

  void writeAt(std::uint64_t offset, std::string_view data) override {
    std::size_t done = 0;
    while (done < data.size()) {
      const ssize_t n = retryOnInterrupt([&] {
        return ::pwrite(checked(), data.data() + done, data.size() - done, static_cast<off_t>(offset + done));
      });
      if (n < 0) fail("write");
      done += static_cast<std::size_t>(n);
    }
  }

  void truncate(std::uint64_t length) override {
    if (retryOnInterrupt([&] { return ::ftruncate(checked(), static_cast<off_t>(length)); }) != 0)
      fail("truncate");
  }

  void sync() override {
    if (retryOnInterrupt([&] { return ::fdatasync(checked()); }) != 0) fail("sync");
  }

  void close() override {
    if (m_fd >= 0) ::close(m_fd);
    m_fd = -1;
  }

 private:
  int checked() {
    if (m_fd < 0) throw BoxHandleClosedError(m_path);
    return m_fd;
  }
  [[noreturn]] void fail(const char* operation) {
    if (errno == EBADF) throw BoxHandleClosedError(m_path);
    throw BoxFileError(QString::fromLatin1(operation), m_path, errno);
  }

  int m_fd;
  QString m_path;
};

class PosixBoxFileSystem final : public BoxFileSystem {
 public:
  std::unique_ptr<BoxFile> open(const QString& path, OpenMode mode) override {
    int flags = O_RDWR | O_CREAT | O_CLOEXEC;
    if (mode == OpenMode::Empty) flags |= O_TRUNC;
    const QByteArray native = QFile::encodeName(path);
    const int fd = retryOnInterrupt([&] { return ::open(native.constData(), flags, 0600); });
    if (fd < 0) throw BoxFileError(QStringLiteral("open"), path, errno);
    // Boxes hold node credentials and subscription tokens. A file made here
    // is 0600 already; one copied in or restored from a backup keeps whatever
    // mode it came with, so it is tightened to this user's alone. It stays
    // where it is: nothing else of the user's may rely on its place changing.
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0077) != 0) ::fchmod(fd, 0600);
    return std::make_unique<PosixBoxFile>(fd, path);
  }

  bool exists(const QString& path) override {
    struct stat st {};
    return ::stat(QFile::encodeName(path).constData(), &st) == 0;
  }

  void rename(const QString& from, const QString& to) override {
    if (::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) != 0) {
      throw BoxFileError(QStringLiteral("rename"), from, errno);
    }
  }

  void remove(const QString& path) override {
    if (::unlink(QFile::encodeName(path).constData()) != 0 && errno != ENOENT) {
      throw BoxFileError(QStringLiteral("delete"), path, errno);
    }
  }

  void makeFolder(const QString& path) override {
    if (path.isEmpty()) return;
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) return;
      throw BoxFileError(QStringLiteral("create folder"), path, ENOTDIR);
    }
    const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
    if (slash > 0) makeFolder(path.left(slash));
    if (::mkdir(QFile::encodeName(path).constData(), 0700) != 0 && errno != EEXIST) {
      throw BoxFileError(QStringLiteral("create folder"), path, errno);
    }
  }

  std::unique_ptr<BoxFileLock> lock(const QString& path) override { return BoxFileLock::acquire(path); }
};

}  // namespace

std::shared_ptr<BoxFileSystem> BoxFileSystem::real() {
  static const auto instance = std::make_shared<PosixBoxFileSystem>();
  return instance;
}

}  // namespace zelk
