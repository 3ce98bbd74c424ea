#include <signal.h>

#include <QFile>
#include <QProcess>

#include <gtest/gtest.h>

#include "tests/e2e/zelk_program.h"

namespace zelk::e2e {
namespace {

TEST(ZelkApp, StartsActivatesOnSecondStartAndShutsDownForUpdate) {
  ZelkProgram zelk;
  QProcess& first = zelk.start();
  ASSERT_TRUE(zelk.waitUntilListening()) << zelk.errors().toStdString();
  ASSERT_TRUE(zelk.waitForLog(QStringLiteral("Application started"))) << zelk.log().toStdString();
  EXPECT_TRUE(zelk.log().contains(QLatin1String("Application started 1.0.454 ("))) << "the version is logged";

  QProcess& second = zelk.start();
  ASSERT_TRUE(second.waitForFinished(15000));
  EXPECT_EQ(second.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(second.exitCode(), 0);
  EXPECT_EQ(first.state(), QProcess::Running) << "a second start never ends the running copy";

  // Until the application has told the host it is ready, the host refuses an
  // installer's request with 0; the request below must come after that.
  ASSERT_TRUE(zelk.waitForLog(QStringLiteral("window activation completed"))) << zelk.log().toStdString();
  // The installer's request runs every shut-down step and ends the program.
  EXPECT_EQ(zelk.send("shutdownForUpdate"), 1);
  ASSERT_TRUE(first.waitForFinished(30000)) << zelk.log().toStdString();
  EXPECT_EQ(first.exitStatus(), QProcess::NormalExit) << zelk.errors().toStdString();
  EXPECT_EQ(first.exitCode(), 0) << zelk.errors().toStdString();
  EXPECT_EQ(zelk.leftovers().join(QLatin1Char(' ')).toStdString(), "")
      << "the next start must find nothing held";
}

TEST(ZelkApp, SignalsRunTheOrderedShutDown) {
  struct Case {
    const char* name;
    int signal;
    const char* logged;
    bool duringStartUp;
  };
  const Case cases[] = {
      {"SIGTERM", SIGTERM, "Application ended: terminated", false},
      {"SIGINT", SIGINT, "Application ended: interrupted", false},
      {"SIGHUP", SIGHUP, "Application ended: hung up", false},
      // Before the application listens, the request waits for it.
      {"SIGTERM during start-up", SIGTERM, "Application ended: terminated", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QFile::remove(ZelkProgram::logFile());
    ZelkProgram zelk;
    QProcess& program = zelk.start();
    // During start-up: once the log runs, well before the application
    // listens for the host's requests.
    ASSERT_TRUE(zelk.waitForLog(QStringLiteral("Application started"))) << zelk.errors().toStdString();
    if (!c.duringStartUp) {
      ASSERT_TRUE(zelk.waitUntilListening()) << zelk.errors().toStdString();
    }
    ::kill(static_cast<pid_t>(program.processId()), c.signal);
    ASSERT_TRUE(program.waitForFinished(30000)) << zelk.log().toStdString();
    EXPECT_EQ(program.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(program.exitCode(), 0) << zelk.errors().toStdString();
    EXPECT_TRUE(zelk.log().contains(QLatin1String(c.logged))) << zelk.log().toStdString();
    EXPECT_EQ(zelk.leftovers().join(QLatin1Char(' ')).toStdString(), "");
  }
}

// A settings box holding a frame with a good checksum that cannot be decoded:
// the start fails naming the file, the file is left as it was, and the
// program still ends cleanly when asked.
TEST(ZelkApp, AnUnreadableSettingsBoxIsNamedAndLeftAlone) {
  const QByteArray frame = ZelkProgram::writeUndecodableSettingsBox();
  const QString box = ZelkProgram::settingsBoxFile();
  ASSERT_FALSE(frame.isEmpty());
  QFile file(box);
  QFile::remove(ZelkProgram::logFile());
  ZelkProgram zelk;
  zelk.keepShippedServices();  // the box as written, damaged
  QProcess& program = zelk.start();
  ASSERT_TRUE(zelk.waitForLog(QStringLiteral("box file ") + box + QStringLiteral(" cannot be read")))
      << zelk.log().toStdString() << zelk.errors().toStdString();
  EXPECT_EQ(program.state(), QProcess::Running) << "the failure view stays up";
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  EXPECT_EQ(file.readAll(), frame) << "the damaged file is not cut";
  file.close();

  ::kill(static_cast<pid_t>(program.processId()), SIGTERM);
  ASSERT_TRUE(program.waitForFinished(30000)) << zelk.log().toStdString();
  EXPECT_EQ(program.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(zelk.leftovers().join(QLatin1Char(' ')).toStdString(), "");
  QFile::remove(box);
}

}  // namespace
}  // namespace zelk::e2e
