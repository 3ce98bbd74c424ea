#include "platform/posix/logind_shutdown_delay.h"

#include <poll.h>
#include <unistd.h>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QProcess>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include "tests/support/ci_skips.h"
#include "tests/support/task_runner.h"

namespace zelk {
namespace {

// logind's manager as far as the delay uses it: Inhibit hands out one end of
// a pipe and keeps the other, which reads end-of-file once the holder lets go.
class FakeLogind : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.login1.Manager")

 public:
  ~FakeLogind() override {
    for (int fd : readEnds) ::close(fd);
  }

  QStringList asked;
  std::vector<int> readEnds;

 public slots:
  QDBusUnixFileDescriptor Inhibit(const QString& what, const QString& who, const QString& why,
                                  const QString& mode) {
    asked << what + QLatin1Char('|') + who + QLatin1Char('|') + mode;
    Q_UNUSED(why);
    int fds[2];
    if (::pipe(fds) != 0) return {};
    readEnds.push_back(fds[0]);
    QDBusUnixFileDescriptor handed(fds[1]);  // a copy of its own
    ::close(fds[1]);
    return handed;
  }
};

// Whether the holder closed its end (the read end reaches end-of-file),
// letting the event loop run meanwhile.
bool letGo(int readEnd) {
  return test::waitUntil([readEnd] {
    pollfd p{readEnd, POLLIN, 0};
    if (::poll(&p, 1, 0) != 1) return false;
    char byte;
    return ::read(readEnd, &byte, 1) == 0;
  });
}

// A private bus stands in for the system bus; the test never reaches the
// machine's own.
class LogindShutdownDelayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    daemon.start(QStringLiteral("dbus-daemon"), {QStringLiteral("--session"), QStringLiteral("--nofork"),
                                                 QStringLiteral("--print-address=1")});
    if (!daemon.waitForStarted(5000)) ZELK_SKIP_OR_FAIL_IN_CI("dbus-daemon is not installed");
    ASSERT_TRUE(test::waitUntil([&] { return daemon.canReadLine(); }));
    const QByteArray address = daemon.readLine().trimmed();
    qputenv("DBUS_SYSTEM_BUS_ADDRESS", address);
    QDBusConnection fake =
        QDBusConnection::connectToBus(QString::fromUtf8(address), QStringLiteral("fake-logind"));
    ASSERT_TRUE(fake.isConnected());
    ASSERT_TRUE(fake.registerObject(QStringLiteral("/org/freedesktop/login1"), &logind,
                                    QDBusConnection::ExportAllSlots));
    ASSERT_TRUE(fake.registerService(QStringLiteral("org.freedesktop.login1")));
  }
  void TearDown() override {
    QDBusConnection::disconnectFromBus(QStringLiteral("fake-logind"));
    daemon.kill();
    daemon.waitForFinished();
  }

  void announceShutdown() {
    QDBusMessage signal = QDBusMessage::createSignal(QStringLiteral("/org/freedesktop/login1"),
                                                     QStringLiteral("org.freedesktop.login1.Manager"),
                                                     QStringLiteral("PrepareForShutdown"));
    signal << true;
    QDBusConnection(QStringLiteral("fake-logind")).send(signal);
  }

  QProcess daemon;
  FakeLogind logind;
};

TEST_F(LogindShutdownDelayTest, HoldsADelayInhibitorAndHearsTheShutDown) {
  LogindShutdownDelay delay;
  QSignalSpy coming(&delay, &ShutdownDelay::shutdownComing);
  delay.hold();
  delay.hold();
  ASSERT_TRUE(test::waitUntil([&] { return delay.isHeld(); }));
  EXPECT_EQ(logind.asked, QStringList{QStringLiteral("shutdown|Zelk|delay")}) << "one hold";

  announceShutdown();
  ASSERT_TRUE(coming.wait(5000));
  delay.release();
  ASSERT_EQ(logind.readEnds.size(), 1u);
  EXPECT_TRUE(letGo(logind.readEnds[0]));
}

TEST_F(LogindShutdownDelayTest, AReleaseBeforeTheAnswerHoldsNothing) {
  LogindShutdownDelay delay;
  delay.hold();
  delay.release();
  ASSERT_TRUE(test::waitUntil([&] { return logind.readEnds.size() == 1; }));
  EXPECT_TRUE(letGo(logind.readEnds[0]));
  EXPECT_FALSE(delay.isHeld());
}

}  // namespace
}  // namespace zelk

#include "logind_shutdown_delay_test.moc"
