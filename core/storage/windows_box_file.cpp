// Box files on Windows, over the Qt-free file layer in win32/.
#include <QDir>

#include "core/storage/box_error.h"
#include "core/storage/box_file.h"
#include "core/storage/win32/win32_box_file.h"

namespace zelk {

namespace {

std::wstring nativePath(const QString& path) { return QDir::toNativeSeparators(path).toStdWString(); }

[[noreturn]] void fail(const char* operation, const QString& path, win32::ErrorCode error) {
  const int number = win32::errnoOf(error);
  // Something outside the store closed the handle: the box sorts this apart
  // from other failures.
  if (number == EBADF) throw BoxHandleClosedError(path);
  throw BoxFileError(QString::fromLatin1(operation), path, number,
                     QString::fromStdString(win32::errorText(error)));
}

// readWhole stays the copying default: a mapped view keeps the file from being
// replaced, and the compaction replaces it while the bytes may still be read.
class WindowsBoxFile final : public BoxFile {
 public:
  WindowsBoxFile(win32::BoxFileHandle file, QString path)
      : m_file(std::move(file)), m_path(std::move(path)) {}
  ~WindowsBoxFile() override { close(); }

  std::uint64_t size() override {
    std::uint64_t out = 0;
    check("stat", checked().size(out));
    return out;
  }

  QByteArray readAll() override {
    QByteArray out(static_cast<qsizetype>(size()), Qt::Uninitialized);
    const std::size_t got = readAt(0, out.data(), static_cast<std::size_t>(out.size()));
    out.truncate(static_cast<qsizetype>(got));
    return out;
  }

  std::size_t readAt(std::uint64_t offset, char* buffer, std::size_t length) override {
    std::size_t got = 0;
    check("read", checked().readAt(offset, buffer, length, got));
    return got;
  }

  void writeAt(std::uint64_t offset, std::string_view data) override {
    check("write", checked().writeAt(offset, data));
  }

  void truncate(std::uint64_t length) override { check("truncate", checked().truncate(length)); }

  void sync() override { check("sync", checked().sync()); }

  void close() override { m_file.close(); }

 private:
  const win32::BoxFileHandle& checked() const {
    if (!m_file.isOpen()) throw BoxHandleClosedError(m_path);
    return m_file;
  }
  void check(const char* operation, win32::ErrorCode error) const {
    if (error != 0) fail(operation, m_path, error);
  }

  win32::BoxFileHandle m_file;
  QString m_path;
};

class WindowsBoxFileSystem final : public BoxFileSystem {
 public:
  std::unique_ptr<BoxFile> open(const QString& path, OpenMode mode) override {
    win32::BoxFileHandle file;
    const win32::ErrorCode error = file.open(nativePath(path), mode == OpenMode::Empty);
    if (error != 0) fail("open", path, error);
    return std::make_unique<WindowsBoxFile>(std::move(file), path);
  }

  bool exists(const QString& path) override { return win32::pathExists(nativePath(path)); }

  void rename(const QString& from, const QString& to) override {
    const win32::ErrorCode error = win32::replaceFile(nativePath(from), nativePath(to));
    if (error != 0) fail("rename", from, error);
  }

  void remove(const QString& path) override {
    const win32::ErrorCode error = win32::removeFile(nativePath(path));
    if (error != 0) fail("delete", path, error);
  }

  // Folders and files under the user's profile are the user's alone through
  // the profile's own access list, so no mode is set here.
  void makeFolder(const QString& path) override {
    const win32::ErrorCode error = win32::makeFolder(nativePath(path));
    if (error != 0) fail("create folder", path, error);
  }

  std::unique_ptr<BoxFileLock> lock(const QString& path) override { return BoxFileLock::acquire(path); }
};

}  // namespace

std::shared_ptr<BoxFileSystem> BoxFileSystem::real() {
  static const auto instance = std::make_shared<WindowsBoxFileSystem>();
  return instance;
}

// ---- the lock ----

struct BoxFileLock::Held {
  win32::BoxFileLockHandle lock;
};

BoxFileLock::BoxFileLock(std::unique_ptr<Held> held) : m_held(std::move(held)) {}

std::unique_ptr<BoxFileLock> BoxFileLock::acquire(const QString& path) {
  auto held = std::make_unique<Held>();
  const win32::ErrorCode error = held->lock.acquire(nativePath(path));
  if (error == win32::BoxFileLockHandle::kLockHeld) {
    throw BoxLockedError("the box is in use by another process (" + path.toStdString() + ")");
  }
  if (error != 0) fail("lock", path, error);
  return std::unique_ptr<BoxFileLock>(new BoxFileLock(std::move(held)));
}

BoxFileLock::~BoxFileLock() { release(); }

void BoxFileLock::release() {
  if (!m_held) return;
  m_held->lock.release();
  m_held.reset();
}

}  // namespace zelk
