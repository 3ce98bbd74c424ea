// The sharing programs' event loop, run by a thread of the test: posted
// calls, timers and socket notifiers, also when one handler removes
// another's notifier.
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <QSocketNotifier>
#include <QStringList>
#include <QThread>
#include <QTimer>

#include <memory>

#include "tools/share/share_dispatcher.h"

namespace zelk::share {
namespace {

class LoopThread : public QThread {
 public:
  QStringList seen;
  int notified = 0;

 protected:
  void run() override {
    QEventLoop loop;
    int pairs[2][2];
    for (auto& pair : pairs) ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair);
    // Both readable at once: whichever is told first removes the other,
    // which must then not be told in the same turn.
    std::unique_ptr<QSocketNotifier> first(new QSocketNotifier(pairs[0][0], QSocketNotifier::Read));
    std::unique_ptr<QSocketNotifier> second(new QSocketNotifier(pairs[1][0], QSocketNotifier::Read));
    QObject::connect(first.get(), &QSocketNotifier::activated, [&] {
      ++notified;
      first->setEnabled(false);
      second.reset();
    });
    QObject::connect(second.get(), &QSocketNotifier::activated, [&] {
      ++notified;
      second->setEnabled(false);
      first.reset();
    });
    for (auto& pair : pairs) [[maybe_unused]] const ssize_t n = ::write(pair[1], "x", 1);
    QSocketNotifier writable(pairs[0][1], QSocketNotifier::Write);
    QObject::connect(&writable, &QSocketNotifier::activated, [&] {
      seen << QStringLiteral("writable");
      writable.setEnabled(false);
    });

    QMetaObject::invokeMethod(
        &loop, [&] { seen << QStringLiteral("posted"); }, Qt::QueuedConnection);
    QTimer::singleShot(20, &loop, [&] { seen << QStringLiteral("20 ms"); });
    QTimer::singleShot(2, &loop, [&] { seen << QStringLiteral("2 ms"); });
    QTimer stopped;
    QObject::connect(&stopped, &QTimer::timeout, [&] { seen << QStringLiteral("stopped timer"); });
    stopped.start(5);
    stopped.stop();
    QTimer repeating;
    int ticks = 0;
    QObject::connect(&repeating, &QTimer::timeout, [&] {
      if (++ticks == 3) {
        repeating.stop();
        seen << QStringLiteral("three ticks");
      }
    });
    repeating.start(1);
    QTimer::singleShot(40, &loop, &QEventLoop::quit);
    loop.exec();
    for (auto& pair : pairs) {
      ::close(pair[0]);
      ::close(pair[1]);
    }
  }
};

TEST(ShareDispatcher, RunsPostedCallsTimersAndSocketsInTurn) {
  LoopThread thread;
  thread.setEventDispatcher(new EpollDispatcher);
  thread.start();
  ASSERT_TRUE(thread.wait(20000));
  EXPECT_EQ(thread.notified, 1);
  // Posted calls run before anything waits; timers in the order they are due.
  ASSERT_FALSE(thread.seen.isEmpty());
  EXPECT_EQ(thread.seen.front(), QStringLiteral("posted"));
  QStringList timers = thread.seen;
  timers.removeAll(QStringLiteral("posted"));
  timers.removeAll(QStringLiteral("writable"));
  EXPECT_EQ(timers.indexOf(QStringLiteral("2 ms")) < timers.indexOf(QStringLiteral("20 ms")), true)
      << timers.join(", ").toStdString();
  EXPECT_TRUE(timers.contains(QStringLiteral("three ticks"))) << timers.join(", ").toStdString();
  EXPECT_FALSE(timers.contains(QStringLiteral("stopped timer")));
  EXPECT_EQ(thread.seen.count(QStringLiteral("writable")), 1);
}

}  // namespace
}  // namespace zelk::share
