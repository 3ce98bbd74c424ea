// The box store's file system on Windows (core/storage/windows_box_file.cpp)
// over its Qt-free layer: Qt paths with forward slashes and letters outside
// ASCII reach Windows whole, and Windows' failures become the store's errors.
#include <windows.h>

#include <QDir>

#include "core/storage/box_error.h"
#include "core/storage/box_file.h"
#include "tests/windows_program/adapter_case.h"

namespace zelk {
namespace {

// A folder of the case's own below the temporary folder, named outside ASCII,
// written the way Qt writes paths.
class BoxFolder {
 public:
  BoxFolder() {
    wchar_t temp[MAX_PATH + 1] = {};
    const DWORD length = GetTempPathW(MAX_PATH + 1, temp);
    m_path = QDir::fromNativeSeparators(QString::fromWCharArray(temp, static_cast<int>(length))) +
             QStringLiteral("zelk-boxes-%1/Документы café").arg(GetCurrentProcessId());
  }
  ~BoxFolder() { QDir(m_path.left(m_path.lastIndexOf(QLatin1Char('/')))).removeRecursively(); }
  const QString& path() const { return m_path; }

 private:
  QString m_path;
};

// The handle this process holds on `path`, or none.
HANDLE handleOf(const QString& path) {
  const QString wanted = QDir::toNativeSeparators(path);
  for (ULONG_PTR value = 4; value < 65536; value += 4) {
    HANDLE handle = reinterpret_cast<HANDLE>(value);
    if (GetFileType(handle) != FILE_TYPE_DISK) continue;
    wchar_t name[MAX_PATH * 2] = {};
    const DWORD length = GetFinalPathNameByHandleW(handle, name, MAX_PATH * 2, FILE_NAME_NORMALIZED);
    if (length == 0 || length >= MAX_PATH * 2) continue;
    QString found = QString::fromWCharArray(name, static_cast<int>(length));
    if (found.startsWith(QStringLiteral("\\\\?\\"))) found = found.mid(4);
    if (found.compare(wanted, Qt::CaseInsensitive) == 0) return handle;
  }
  return nullptr;
}

TEST(WindowsBoxFile, APathOutsideAsciiIsWrittenAndReadBack) {
  BoxFolder folder;
  const std::shared_ptr<BoxFileSystem> files = BoxFileSystem::real();
  files->makeFolder(folder.path());
  const QString box = folder.path() + QStringLiteral("/settings.box");
  {
    const std::unique_ptr<BoxFile> file = files->open(box, BoxFileSystem::OpenMode::Keep);
    file->writeAt(0, "frames");
    file->writeAt(6, "!");
    file->sync();
    EXPECT_EQ(file->size(), 7u);
    EXPECT_EQ(file->readAll(), QByteArray("frames!"));
  }
  EXPECT_TRUE(files->exists(box));
  // The name as Windows sees it, not as the adapter would spell it again.
  const std::wstring native = QDir::toNativeSeparators(box).toStdWString();
  EXPECT_NE(GetFileAttributesW(native.c_str()), INVALID_FILE_ATTRIBUTES);

  const QString copy = folder.path() + QStringLiteral("/settings.boxc");
  files->open(copy, BoxFileSystem::OpenMode::Empty)->writeAt(0, "new");
  files->rename(copy, box);
  EXPECT_EQ(files->open(box, BoxFileSystem::OpenMode::Keep)->readAll(), QByteArray("new"));
  EXPECT_FALSE(files->exists(copy));
  files->remove(box);
  files->remove(box);  // a missing file is no error
  EXPECT_FALSE(files->exists(box));
}

// Something outside the store closes the box file's handle (an installer
// shutting the program down does): the store's typed error, naming the file.
TEST(WindowsBoxFile, AHandleClosedUnderneathIsTheClosedHandleError) {
  BoxFolder folder;
  const std::shared_ptr<BoxFileSystem> files = BoxFileSystem::real();
  files->makeFolder(folder.path());
  const QString box = folder.path() + QStringLiteral("/nodes_cache.box");
  const std::unique_ptr<BoxFile> file = files->open(box, BoxFileSystem::OpenMode::Keep);
  file->writeAt(0, "before");
  HANDLE handle = handleOf(box);
  ASSERT_NE(handle, nullptr);
  ASSERT_TRUE(CloseHandle(handle));
  try {
    file->writeAt(6, "after");
    FAIL() << "the write succeeded";
  } catch (const BoxHandleClosedError& error) {
    EXPECT_EQ(error.path(), box);
    EXPECT_EQ(error.errorNumber(), EBADF);
  }
  // The adapter's own closed file says the same.
  file->close();
  EXPECT_THROW(file->size(), BoxHandleClosedError);
}

TEST(WindowsBoxFile, WindowsFailuresBecomeTheStoresErrors) {
  BoxFolder folder;
  const std::shared_ptr<BoxFileSystem> files = BoxFileSystem::real();
  files->makeFolder(folder.path());

  const QString missing = folder.path() + QStringLiteral("/нет/settings.box");
  try {
    files->open(missing, BoxFileSystem::OpenMode::Keep);
    FAIL() << "a file in a missing folder opened";
  } catch (const BoxHandleClosedError&) {
    FAIL() << "a missing folder is no closed handle";
  } catch (const BoxFileError& error) {
    EXPECT_EQ(error.path(), missing);
    EXPECT_EQ(error.errorNumber(), ENOENT);
    EXPECT_TRUE(
        QString::fromUtf8(error.what()).startsWith(QStringLiteral("open ") + missing + QStringLiteral(": ")))
        << error.what();
  }

  const QString lock = folder.path() + QStringLiteral("/settings.lock");
  const std::unique_ptr<BoxFileLock> held = files->lock(lock);
  try {
    files->lock(lock);
    FAIL() << "the lock was taken twice";
  } catch (const BoxLockedError& error) {
    EXPECT_NE(QString::fromUtf8(error.what()).indexOf(lock), -1) << error.what();
  }
  held->release();
  EXPECT_NO_THROW(files->lock(lock));
}

}  // namespace
}  // namespace zelk
