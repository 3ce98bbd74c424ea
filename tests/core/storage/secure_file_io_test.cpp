/*
 * Tests the helpers that write, create, read and move aside private files, using real files in the
 * sandbox. Contents and permission bits are checked, and so is the folder listing with hidden
 * files, where a forgotten temporary would show up. Failures arrive as FileIoError, which carries
 * the errno value and the path.
 */
#include "core/storage/secure_file_io.h"

#include <cerrno>

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "tests/core/storage/secure_test_helpers.h"
#include "tests/support/test_env.h"

namespace zelk {
namespace {

class SecureFileIoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder = test::sandboxRoot() + QStringLiteral("/files");
    makePrivateFolder(folder);
    path = folder + QStringLiteral("/secret.dat");
  }
  QStringList entries() const { return QDir(folder).entryList(QDir::Files | QDir::Hidden, QDir::Name); }
  QString folder, path;
};

TEST_F(SecureFileIoTest, AtomicWriteReplacesTheWholeFileAsPrivate) {
  ::umask(0);
  // The umask is cleared above, so the mode 0600 has to come from the function and not from the
  // process's mask.
  writeFileAtomically(path, "first, longer content");
  EXPECT_EQ(readWholeFile(path), "first, longer content");
  EXPECT_EQ(test::fileMode(path), 0600);

  // The old file is made readable for others to show that its mode is not carried over to the
  // replacement.
  QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadOther);
  writeFileAtomically(path, "second");
  EXPECT_EQ(readWholeFile(path), "second");
  EXPECT_EQ(test::fileMode(path), 0600);
  EXPECT_EQ(entries(), QStringList{QStringLiteral("secret.dat")});
}

TEST_F(SecureFileIoTest, AFailedAtomicWriteLeavesTheOldFileAndNoTemporary) {
  writeFileAtomically(path, "old");
  makePrivateFolder(folder + QStringLiteral("/blocker"));
  // A folder in the way of the rename makes the last step fail.
  EXPECT_THROW(writeFileAtomically(folder + QStringLiteral("/blocker"), "new"), FileIoError);
  EXPECT_THROW(writeFileAtomically(folder + QStringLiteral("/missing/x"), "new"), FileIoError);
  EXPECT_EQ(readWholeFile(path), "old");
  EXPECT_EQ(entries(), QStringList{QStringLiteral("secret.dat")});
}

TEST_F(SecureFileIoTest, PrivateFileIsNewAndOwnerOnly) {
  ::umask(0);
  createPrivateFile(path);
  EXPECT_EQ(test::fileMode(path), 0600);
  EXPECT_EQ(readWholeFile(path), QByteArray());
  // Written as a try block because the code matters too: EEXIST shows that an existing file is
  // refused and not emptied.
  try {
    createPrivateFile(path);
    ADD_FAILURE() << "created twice";
  } catch (const FileIoError& e) {
    EXPECT_EQ(e.code(), EEXIST);
  }
}

TEST_F(SecureFileIoTest, ReadingAMissingFileReportsEnoent) {
  try {
    readWholeFile(path);
    ADD_FAILURE() << "read a missing file";
  } catch (const FileIoError& e) {
    EXPECT_EQ(e.code(), ENOENT);
    EXPECT_EQ(e.path(), path);
  }
}

TEST_F(SecureFileIoTest, MovingAsideNeverReplacesAnEarlierCopy) {
  // The name gets a number when it is taken: "one" goes to .old, "two" to .old-1 and "three" to
  // .old-2.
  for (const char* content : {"one", "two", "three"}) {
    writeFileAtomically(path, content);
    moveFileAside(path, QStringLiteral(".old"));
  }
  EXPECT_EQ(entries(), (QStringList{QStringLiteral("secret.dat.old"), QStringLiteral("secret.dat.old-1"),
                                    QStringLiteral("secret.dat.old-2")}));
  EXPECT_EQ(readWholeFile(path + QStringLiteral(".old")), "one");
  EXPECT_EQ(readWholeFile(path + QStringLiteral(".old-2")), "three");
  // The last round moved the file away, so there is nothing left to move and the call must throw.
  EXPECT_THROW(moveFileAside(path, QStringLiteral(".old")), FileIoError);
}

}  // namespace
}  // namespace zelk
