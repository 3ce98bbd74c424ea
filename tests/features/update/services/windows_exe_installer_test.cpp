#include <gtest/gtest.h>

#include <QDir>

#include "core/base/error_text.h"
#include "features/update/services/windows_exe_installer.h"
#include "tests/support/task_runner.h"

namespace zelk {
namespace {

// The installer is started with the downloaded file's full path; only once it
// runs does the program end, and a start Windows refused fails with its code
// and leaves the program running.
TEST(WindowsExeInstaller, StartsTheInstallerThenEndsOnlyWhenItRuns) {
  struct Case {
    const char* name;
    unsigned long startError;
    int exits;
    const char* failure;
  };
  const Case cases[] = {
      {"started", 0, 1, nullptr},
      {"file not found", 2, 0, "无法启动安装程序（错误 2）"},
      {"access denied", 5, 0, "无法启动安装程序（错误 5）"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QStringList started;
    int exits = 0;
    WindowsExeInstaller installer(
        [&](const QString& file) {
          started << file;
          return c.startError;
        },
        [&exits] {
          ++exits;
          return SharedResult<>::completed();
        });
    const SharedResult<> done = installer.install(QStringLiteral("updates/zelk-ab12/Zelk-Setup.exe"), {});
    ASSERT_TRUE(test::settle(done));
    EXPECT_EQ(
        started,
        QStringList{QDir::toNativeSeparators(QDir::current().filePath("updates/zelk-ab12/Zelk-Setup.exe"))});
    EXPECT_EQ(exits, c.exits);
    EXPECT_EQ(done.isFailed(), c.failure != nullptr);
    if (c.failure) {
      EXPECT_EQ(errorText(done.error()), QString::fromUtf8(c.failure));
    }
  }
}

}  // namespace
}  // namespace zelk
