/*
 * Checks where the program's folders end up and which permissions they get, against real folders
 * below the test sandbox. Where XDG_DATA_HOME matters, the test sets it before asking AppFolders
 * for a path.
 */
#include "core/storage/app_folders.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/storage/secure_file_io.h"
#include "tests/core/storage/secure_test_helpers.h"
#include "tests/support/test_env.h"

namespace zelk {
namespace {

// The parts are simply joined, so rel has to begin with a slash.
QString sandbox(const char* rel) { return test::sandboxRoot() + QLatin1String(rel); }

TEST(AppFolders, SupportFolderFollowsXdgDataHome) {
  struct Case {
    const char* name;
    const char* xdg;  // nullptr: unset; relative to the sandbox when it starts with "/"
    const char* expected;
  };
  const Case cases[] = {
      {"set", "/data", "/data/online.zelk/Zelk"},
      {"unset falls back to ~/.local/share", nullptr, "/home/.local/share/online.zelk/Zelk"},
      {"empty falls back", "", "/home/.local/share/online.zelk/Zelk"},
      {"relative is ignored", "relative/data", "/home/.local/share/online.zelk/Zelk"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The null check comes first because the next branch reads the first character. An empty or
    // relative value is passed on as it stands, without the sandbox in front, since that raw value
    // is what the row is about.
    if (!c.xdg) {
      qunsetenv("XDG_DATA_HOME");
    } else if (c.xdg[0] == '/') {
      qputenv("XDG_DATA_HOME", QFile::encodeName(sandbox(c.xdg)));
    } else {
      qputenv("XDG_DATA_HOME", c.xdg);
    }
    const QString expected = sandbox(c.expected);
    EXPECT_EQ(AppFolders::appSupportPath().toStdString(), expected.toStdString());
    const QString made = AppFolders::appSupport();
    // canonicalPath gives an empty string for a folder that does not exist, so this has to follow
    // the appSupport call that makes it.
    EXPECT_EQ(made.toStdString(), QDir(expected).canonicalPath().toStdString());
    EXPECT_TRUE(QFileInfo(expected).isDir());
    // A relative value must not create a folder in the working directory either.
    EXPECT_FALSE(QFileInfo::exists(QStringLiteral("relative")));
  }
}

TEST(AppFolders, CreatesOnlyTheMissingFoldersPrivateAndLeavesOthersAlone) {
  const QString data = sandbox("/data");
  QDir().mkpath(data);
  QFile::setPermissions(data, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner |
                                  QFileDevice::ReadGroup | QFileDevice::ExeGroup | QFileDevice::ReadOther |
                                  QFileDevice::ExeOther);
  qputenv("XDG_DATA_HOME", QFile::encodeName(data));
  ::umask(0022);

  const QString logs = AppFolders::logs();
  EXPECT_EQ(logs.toStdString(),
            (QDir(data).canonicalPath() + QStringLiteral("/online.zelk/Zelk/logs")).toStdString());
  EXPECT_EQ(test::fileMode(data), 0755);
  // With a umask of 0022 a folder made with the usual 0777 would end up as 0755, so finding 0700
  // shows that the mode was set on purpose.
  for (const char* made : {"/data/online.zelk", "/data/online.zelk/Zelk", "/data/online.zelk/Zelk/logs"}) {
    EXPECT_EQ(test::fileMode(sandbox(made)), 0700) << made;
  }
}

TEST(AppFolders, DocumentsIsThePlatformDocumentsFolder) {
  const QString documents = AppFolders::documents();
  EXPECT_EQ(documents.toStdString(), QDir(sandbox("/home/Documents")).canonicalPath().toStdString());
  EXPECT_TRUE(QFileInfo(sandbox("/home/Documents")).isDir());
}

TEST(AppFolders, AFileInThePathIsAnError) {
  QDir().mkpath(sandbox("/data"));
  // A regular file now stands where a folder is needed, so nothing can be created below it, and
  // the failure has to be raised rather than a path returned.
  writeFileAtomically(sandbox("/data/online.zelk"), "not a folder");
  qputenv("XDG_DATA_HOME", QFile::encodeName(sandbox("/data")));
  EXPECT_THROW(AppFolders::appSupport(), FileIoError);
}

}  // namespace
}  // namespace zelk
