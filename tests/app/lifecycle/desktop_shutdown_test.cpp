#include <gtest/gtest.h>

#include "app/lifecycle/desktop_shutdown.h"
#include "core/base/fake_clock.h"
#include "core/diagnostics/connection_log.h"
#include "tests/support/task_runner.h"

namespace zelk {
namespace {

QStringList shutdownLines() {
  QStringList lines;
  for (const QString& line : ConnectionLog::instance().entries()) {
    if (line.contains(QStringLiteral("[shutdown]"))) lines << line.section(QStringLiteral("[shutdown] "), 1);
  }
  return lines;
}

struct Recorder {
  QStringList ran;
  DesktopShutdown::Step step(const QString& name, std::function<SharedResult<>()> action = {}) {
    return {name,
            [this, name, action] {
              ran << name;
              return action ? action() : SharedResult<>::completed();
            },
            {}};
  }
};

TEST(DesktopShutdown, RunsEveryStepInOrderAndLogsAFailingOneAsWarning) {
  FakeClock clock;
  Recorder r;
  DesktopShutdown shutdown(
      r.step("hide window"),
      {r.step("proxy core"),
       r.step("system proxy",
              [] {
                return SharedResult<>::failed(std::make_exception_ptr(std::runtime_error("registry locked")));
              }),
       r.step("local storage", []() -> SharedResult<> { throw std::runtime_error("boxes busy"); })},
      r.step("destroy window"), clock);
  ASSERT_TRUE(test::settle(shutdown.run()));
  EXPECT_EQ(r.ran,
            (QStringList{"hide window", "proxy core", "system proxy", "local storage", "destroy window"}));
  const QStringList lines = shutdownLines();
  EXPECT_TRUE(lines.contains(QStringLiteral("system proxy failed: registry locked | at std::runtime_error")))
      << lines.join('|').toStdString();
  EXPECT_TRUE(lines.contains(QStringLiteral("local storage failed: boxes busy | at std::runtime_error")));
  EXPECT_TRUE(lines.contains(QStringLiteral("destroy window completed")));
  for (const QString& line : ConnectionLog::instance().entries()) {
    if (line.contains("failed")) {
      EXPECT_TRUE(line.contains("[WARNING] [shutdown]")) << line.toStdString();
    }
  }
}

TEST(DesktopShutdown, EveryRunSharesTheFirstRun) {
  FakeClock clock;
  Recorder r;
  SharedResult<> slow;
  DesktopShutdown shutdown(r.step("hide window", [slow] { return slow; }), {r.step("providers")},
                           r.step("destroy window"), clock);
  SharedResult<> first = shutdown.run();
  SharedResult<> second = shutdown.run();
  EXPECT_TRUE(first == second);
  slow.complete();
  ASSERT_TRUE(test::settle(first));
  EXPECT_TRUE(shutdown.run() == first);
  EXPECT_EQ(r.ran, (QStringList{"hide window", "providers", "destroy window"}));
}

TEST(DesktopShutdown, AHungStepIsGivenUpAfterItsCeilingAndTheRestRuns) {
  FakeClock clock;
  Recorder r;
  SharedResult<> hung;
  DesktopShutdown shutdown(
      r.step("hide window"),
      {DesktopShutdown::Step{"proxy core", [hung] { return hung; }, {typeid(int)}}, r.step("providers")},
      r.step("destroy window"), clock);
  SharedResult<> run = shutdown.run();
  clock.advance(DesktopShutdown::kStepCeiling - Millis(1));
  test::drainEvents();
  EXPECT_FALSE(r.ran.contains("providers")) << "a slow step is waited for";
  clock.advance(Millis(1));
  ASSERT_TRUE(test::settle(run));
  EXPECT_EQ(r.ran, (QStringList{"hide window", "providers", "destroy window"}));
  EXPECT_TRUE(shutdownLines().contains(QStringLiteral("proxy core failed: timed out after 15000 ms")));
  ASSERT_EQ(shutdown.unfinished().size(), 1u);
  EXPECT_EQ(shutdown.unfinished()[0].name, QStringLiteral("proxy core"));
  hung.complete();
  EXPECT_TRUE(shutdown.unfinished().empty());
}

// A step run ahead of its turn runs once: before every other step when the
// sequence has not begun, at once beside the step in progress when it has;
// the steps after it in the order still wait for it.
TEST(DesktopShutdown, AStepRunAheadRunsOnceAndTheStepsAfterItWaitForIt) {
  FakeClock clock;
  Recorder r;
  SharedResult<> coreStop;
  SharedResult<> proxyRestore;
  DesktopShutdown shutdown(
      r.step("hide window"),
      {r.step("proxy core", [coreStop] { return coreStop; }),
       r.step("system proxy", [proxyRestore] { return proxyRestore; }), r.step("local storage")},
      r.step("destroy window"), clock);
  SharedResult<> run = shutdown.run();
  test::drainEvents();
  ASSERT_EQ(r.ran, (QStringList{"hide window", "proxy core"}));
  shutdown.runAhead("system proxy");
  shutdown.runAhead("system proxy");
  shutdown.runAhead("proxy core");  // begun already
  EXPECT_EQ(r.ran, (QStringList{"hide window", "proxy core", "system proxy"}));
  coreStop.complete();
  test::drainEvents();
  EXPECT_FALSE(r.ran.contains("local storage")) << "a later step ran before the one gone ahead ended";
  proxyRestore.complete();
  ASSERT_TRUE(test::settle(run));
  EXPECT_EQ(r.ran,
            (QStringList{"hide window", "proxy core", "system proxy", "local storage", "destroy window"}));
  EXPECT_EQ(shutdownLines().count(QStringLiteral("system proxy completed")), 1);
}

TEST(DesktopShutdown, AStepRunAheadBeforeTheSequenceEndsBeforeItsFirstStep) {
  FakeClock clock;
  Recorder r;
  SharedResult<> proxyRestore;
  DesktopShutdown shutdown(
      r.step("hide window"),
      {r.step("proxy core"), r.step("system proxy", [proxyRestore] { return proxyRestore; })},
      r.step("destroy window"), clock);
  shutdown.runAhead("system proxy");
  SharedResult<> run = shutdown.run();
  test::drainEvents();
  EXPECT_EQ(r.ran, QStringList{"system proxy"});
  proxyRestore.complete();
  ASSERT_TRUE(test::settle(run));
  EXPECT_EQ(r.ran, (QStringList{"system proxy", "hide window", "proxy core", "destroy window"}));
  EXPECT_EQ(shutdownLines().mid(0, 3),
            (QStringList{"system proxy started", "system proxy completed", "hide window started"}));
}

}  // namespace
}  // namespace zelk
