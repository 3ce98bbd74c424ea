#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QCoreApplication>
#include <QTimer>

#include <gtest/gtest.h>

#include "core/base/program_end.h"

namespace zelk {
namespace {

TEST(ProgramEnd, ActionsRunOnceInOrderWhileTheirOwnerLives) {
  std::vector<std::string> ran;
  QObject log;
  auto proxy = std::make_unique<QObject>();
  QObject late;
  ProgramEnd::atEnd(&log, [&] { ran.push_back("log"); });
  ProgramEnd::atEnd(proxy.get(), [&] { ran.push_back("proxy"); });
  ProgramEnd::atEnd(&late, [&] {
    ran.push_back("late");
    // Added while the actions run: it runs too.
    ProgramEnd::atEnd(&late, [&] { ran.push_back("added"); });
  });
  proxy.reset();

  // The host ends the program where the toolkit's loop never returns...
  ProgramEnd::runActions();
  EXPECT_EQ(ran, (std::vector<std::string>{"log", "late", "added"}));
  // ...and when it does return as well, nothing runs twice.
  ProgramEnd::runActions();
  EXPECT_EQ(ran.size(), 3u);
}

TEST(ProgramEnd, TheLastActionsRunAfterEveryOtherOneHoweverLateItCame) {
  std::vector<std::string> ran;
  QObject log;
  QObject proxy;
  // The log's write-out is set up first, at start-up; the services that
  // record at the end come later, and one adds more while it runs.
  ProgramEnd::atLast(&log, [&] { ran.push_back("log written"); });
  ProgramEnd::atEnd(&proxy, [&] {
    ran.push_back("proxy restored");
    ProgramEnd::atEnd(&proxy, [&] { ran.push_back("restore recorded"); });
  });
  ProgramEnd::runActions();
  EXPECT_EQ(ran, (std::vector<std::string>{"proxy restored", "restore recorded", "log written"}));
}

TEST(ProgramEnd, TheEventLoopsEndRunsThemWhereTheToolkitOwnsTheLoop) {
  int ran = 0;
  QObject owner;
  ProgramEnd::atEnd(&owner, [&] { ++ran; });
  QTimer::singleShot(0, [] { ProgramEnd::quit(); });
  QCoreApplication::exec();
  EXPECT_EQ(ran, 1);
}

// Windows' session end may come while the quit's end action waits in a loop
// of its own (the proxy's restore): the end that comes again finds that
// action taken, and still returns only once what it waits for is done,
// since Windows ends the process as soon as it returns.
TEST(ProgramEnd, AnEndThatComesAgainWaitsForWhatARunningActionWaitsFor) {
  SharedResult<> restore;
  QObject proxy;
  std::optional<bool> doneWhenTheSecondEndReturned;
  ProgramEnd::atEnd(&proxy, [&] {
    QTimer::singleShot(0, [&] {
      QTimer::singleShot(0, [&] { restore.complete(); });
      ProgramEnd::runActions();
      doneWhenTheSecondEndReturned = restore.isDone();
    });
    ProgramEnd::waitFor(restore, std::chrono::minutes(1));
  });
  ProgramEnd::runActions();
  ASSERT_TRUE(doneWhenTheSecondEndReturned.has_value());
  EXPECT_TRUE(*doneWhenTheSecondEndReturned);
  EXPECT_TRUE(restore.isDone());
}

TEST(ProgramEnd, QuitGoesWhereTheHostSays) {
  int hostEnds = 0;
  ProgramEnd::setQuit([&] { ++hostEnds; });
  ProgramEnd::quit();
  EXPECT_EQ(hostEnds, 1);
  ProgramEnd::setQuit(nullptr);
}

}  // namespace
}  // namespace zelk
