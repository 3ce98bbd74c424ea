#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QFile>
#include <QTemporaryDir>

#include "core/base/fake_clock.h"
#include "core/diagnostics/connection_log.h"
#include "core/diagnostics/diagnostics.h"
#include "tests/support/task_runner.h"

using namespace zelk;

namespace {

QStringList g_seenByPrevious;
void previousHandler(QtMsgType, const QMessageLogContext&, const QString& message) {
  g_seenByPrevious.append(message);
}

class DiagnosticsTest : public ::testing::Test {
 protected:
  std::unique_ptr<ConnectionLog> makeLog() {
    return std::make_unique<ConnectionLog>([this] { return root.path(); }, clock);
  }
  QTemporaryDir root;
  FakeClock clock;
};

TEST_F(DiagnosticsTest, RecordsTheStartWithVersionAndBuild) {
  QCoreApplication::setApplicationVersion(QStringLiteral("2.5.0"));
  auto log = makeLog();
  ASSERT_TRUE(test::settle(installDiagnostics(*log)));
  ASSERT_FALSE(log->entries().isEmpty());
  EXPECT_TRUE(log->entries().last().endsWith(
      QStringLiteral("[INFO] [application] Application started 2.5.0 (%1)").arg(applicationBuildNumber())));
  EXPECT_FALSE(applicationBuildNumber().isEmpty());
}

TEST_F(DiagnosticsTest, WithoutAVersionTheStartLineIsPlain) {
  QCoreApplication::setApplicationVersion(QString());
  auto log = makeLog();
  ASSERT_TRUE(test::settle(installDiagnostics(*log)));
  EXPECT_TRUE(log->entries().last().endsWith("[INFO] [application] Application started"));
}

TEST_F(DiagnosticsTest, QtCriticalMessagesAreLoggedAndPassedOn) {
  qInstallMessageHandler(previousHandler);
  auto log = makeLog();
  ASSERT_TRUE(test::settle(installDiagnostics(*log)));
  const qsizetype before = log->entries().size();

  qWarning("only a warning");
  qCritical("widget broke, token=abc");
  test::drainEvents();

  const QStringList added = log->entries().mid(before);
  ASSERT_EQ(added.size(), 1);
  EXPECT_TRUE(added.first().contains("[ERROR] [qt] widget broke, token=[redacted] | "))
      << added.first().toStdString();
  EXPECT_EQ(g_seenByPrevious, QStringList({"only a warning", "widget broke, token=abc"}));
  qInstallMessageHandler(nullptr);
}

// What the runtime does with an exception nobody catches.
[[noreturn]] void terminateWithUncaught() {
  try {
    throw std::runtime_error("kaboom");
  } catch (...) {
    std::terminate();
  }
}

[[noreturn]] void fatalQtMessage() { qFatal("fatal thing"); }

TEST_F(DiagnosticsTest, FatalErrorsAreWrittenBeforeTheProcessEnds) {
  struct Case {
    const char* name;
    void (*trigger)();
    const char* report;  // what the previous handler still prints
    const char* line;
  };
  const Case cases[] = {
      {"uncaught_exception", terminateWithUncaught, "kaboom", "[ERROR] [application] kaboom | \n"},
      {"qt_fatal_message", fatalQtMessage, "fatal thing", "[ERROR] [qt] fatal thing | at "},
  };
  GTEST_FLAG_SET(death_test_style, "fast");
  auto log = makeLog();
  ASSERT_TRUE(test::settle(installDiagnostics(*log)));
  ASSERT_TRUE(test::settle(log->flush()));

  for (const Case& c : cases) {
    EXPECT_DEATH(c.trigger(), c.report) << c.name;
    QFile file(root.filePath("connection.log"));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray written = file.readAll();
    EXPECT_TRUE(written.contains(c.line)) << c.name << ": " << written.toStdString();
  }
}

}  // namespace
