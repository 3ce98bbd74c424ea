#include <gtest/gtest.h>

#include "app/startup/startup_task.h"
#include "core/base/fake_clock.h"
#include "core/diagnostics/connection_log.h"
#include "tests/support/task_runner.h"

namespace zelk {
namespace {

QStringList startupLines() {
  QStringList lines;
  for (const QString& line : ConnectionLog::instance().entries()) {
    if (line.contains(QStringLiteral("[startup]"))) lines << line.section(QStringLiteral("[startup] "), 1);
  }
  return lines;
}

TEST(RunDesktopStartupTask, YieldsTheValueBetweenStartedAndCompleted) {
  FakeClock clock;
  auto step = runDesktopStartupTask<int>(
      QStringLiteral("answer"), [] { return SharedResult<int>::completed(42); }, kDefaultStepTimeout, clock);
  ASSERT_TRUE(test::settle(step));
  EXPECT_EQ(step.get(), std::optional<int>(42));
  EXPECT_EQ(startupLines(), (QStringList{"answer started", "answer completed"}));
}

TEST(RunDesktopStartupTask, AFailureYieldsNothingAndIsLoggedAsWarning) {
  FakeClock clock;
  struct Case {
    const char* name;
    std::function<SharedResult<int>()> task;
  } cases[] = {
      {"thrown before the first wait", []() -> SharedResult<int> { throw std::runtime_error("no boxes"); }},
      {"failed later",
       [] { return SharedResult<int>::failed(std::make_exception_ptr(std::runtime_error("no boxes"))); }},
  };
  for (const Case& c : cases) {
    auto step = runDesktopStartupTask<int>(QString::fromLatin1(c.name), c.task, kDefaultStepTimeout, clock);
    ASSERT_TRUE(test::settle(step)) << c.name;
    EXPECT_EQ(step.get(), std::nullopt) << c.name;
    const QString last = ConnectionLog::instance().entries().last();
    EXPECT_TRUE(last.contains(QStringLiteral("[WARNING] [startup] ") + QString::fromLatin1(c.name) +
                              QStringLiteral(" failed: no boxes | at std::runtime_error")))
        << last.toStdString();
  }
}

TEST(RunDesktopStartupTask, ATimedOutStepYieldsNothingAndKeepsRunning) {
  FakeClock clock;
  SharedResult<int> slow;
  bool finishedLater = false;
  slow.onDone([&] { finishedLater = true; });
  auto step = runDesktopStartupTask<int>(
      QStringLiteral("slow"), [slow] { return slow; }, kDefaultStepTimeout, clock);

  clock.advance(Millis(4999));
  test::drainEvents();
  EXPECT_FALSE(step.isDone());
  clock.advance(Millis(1));
  ASSERT_TRUE(test::settle(step));
  EXPECT_EQ(step.get(), std::nullopt);
  EXPECT_EQ(startupLines().last(), QStringLiteral("slow failed: timed out after 5000 ms"));

  // Not cancelled: the work ends later, and that end is not logged.
  slow.complete(1);
  EXPECT_TRUE(finishedLater);
  EXPECT_EQ(startupLines(), (QStringList{"slow started", "slow failed: timed out after 5000 ms"}));
}

TEST(RunDesktopStartupTask, WithoutTimeOutItWaitsAsLongAsTheTaskRuns) {
  FakeClock clock;
  SharedResult<> slow;
  auto step = runDesktopStartupTask<void>(
      QStringLiteral("system proxy recovery"), [slow] { return slow; }, kNoStepTimeout, clock);
  clock.advance(Millis(60000));
  test::drainEvents();
  EXPECT_FALSE(step.isDone());
  slow.complete();
  ASSERT_TRUE(test::settle(step));
  EXPECT_TRUE(step.get().has_value());
}

}  // namespace
}  // namespace zelk
