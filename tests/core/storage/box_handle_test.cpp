#include <dirent.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/core/storage/box_fs_helper.h"

namespace zelk::test {
namespace {

// The descriptor this process holds open on `path`, or -1.
int descriptorOf(const QString& path) {
  const QByteArray wanted = QFile::encodeName(path);
  DIR* fds = ::opendir("/proc/self/fd");
  if (fds == nullptr) return -1;
  int found = -1;
  while (dirent* entry = ::readdir(fds)) {
    char target[4096] = {};
    const QByteArray link = QByteArray("/proc/self/fd/") + entry->d_name;
    const ssize_t n = ::readlink(link.constData(), target, sizeof(target) - 1);
    if (n > 0 && QByteArray(target, static_cast<int>(n)) == wanted) found = QByteArray(entry->d_name).toInt();
  }
  ::closedir(fds);
  return found;
}

// Something outside the store closes the box file's descriptor (an installer
// shutting the program down does): the box still counts as open, and its
// writes fail with the typed error naming the box file.
TEST(BoxHandle, DescriptorClosedUnderneathFailsWritesAsHandleClosed) {
  BoxStore store;
  useBoxFolder(store);
  std::shared_ptr<Box> box = openBox(store, QStringLiteral("settings"));
  awaitResult(box->put("before", 1));
  const int fd = descriptorOf(box->filePath());
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::close(fd), 0);

  SharedResult<> write = box->put("after", 2);
  ASSERT_TRUE(settle(write));
  ASSERT_TRUE(write.isFailed());
  try {
    write.get();
    FAIL() << "the write succeeded";
  } catch (const BoxHandleClosedError& error) {
    EXPECT_EQ(error.path(), box->filePath());
    EXPECT_STREQ(error.what(), "file closed");
  }
  EXPECT_TRUE(box->isOpen());
  EXPECT_EQ(box->get("after"), std::nullopt);  // rolled back in memory
  EXPECT_THROW(awaitResult(box->flush()), BoxHandleClosedError);
}

}  // namespace
}  // namespace zelk::test
