#include <gtest/gtest.h>

#include "ui/window/main_window.h"
#include "core/base/fake_clock.h"
#include "engine/binary_messenger.h"
#include "engine/channel_names.h"
#include "engine/method_channel.h"
#include "tests/support/fake_window.h"
#include "tests/support/task_runner.h"

namespace zelk {
namespace {

using test::display;

class MainWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    engine::LinkedMessenger::link(host, app);
    installMainWindowEnvironment({&window, &displays, &clock, &app});
  }
  void TearDown() override { installMainWindowEnvironment({}); }

  test::FakeWindowFacility window;
  test::FakeDisplayList displays;
  FakeClock clock;
  engine::LinkedMessenger host;
  engine::LinkedMessenger app;
};

TEST_F(MainWindowTest, ShowBringsBackAMinimizedHiddenWindowWithItsTaskbarEntry) {
  window.minimized = true;
  window.skipTaskbar = true;
  test::settle(showMainWindowFromTray());
  // A second show finds the window shown and only focuses it.
  test::settle(showMainWindowFromTray());
  EXPECT_EQ(window.calls, (QStringList{"setSkipTaskbar(0)", "isMinimized", "restore", "isVisible", "show",
                                       "focus", "setSkipTaskbar(0)", "isMinimized", "isVisible", "focus"}));
  EXPECT_TRUE(window.visible);
  EXPECT_FALSE(window.minimized);
  EXPECT_FALSE(window.skipTaskbar);
}

TEST_F(MainWindowTest, HideAndMinimizeSetTheTaskbarEntryFirst) {
  test::settle(hideMainWindowToTray());
  test::settle(minimizeMainWindow());
  EXPECT_EQ(window.calls, (QStringList{"setSkipTaskbar(1)", "hide", "setSkipTaskbar(0)", "minimize"}));
}

TEST_F(MainWindowTest, NothingShowsOrMinimizesTheWindowOnceTheShutdownBegan) {
  window.visible = true;
  test::settle(mainWindowVisibility().beginShutdown());
  EXPECT_EQ(window.calls, (QStringList{"hide", "setSkipTaskbar(1)"}));
  window.calls.clear();
  test::settle(showMainWindowFromTray());
  test::settle(minimizeMainWindow());
  test::settle(hideMainWindowToTray());
  EXPECT_TRUE(window.calls.isEmpty()) << window.calls.join(',').toStdString();
  EXPECT_FALSE(window.visible);
}

TEST_F(MainWindowTest, AShowStopsAtTheFirstWaitAfterTheShutdownBegan) {
  window.hang.insert("isMinimized");
  SharedResult<> show = showMainWindowFromTray();
  test::settle(mainWindowVisibility().beginShutdown());
  EXPECT_FALSE(show.isDone());
  EXPECT_EQ(window.count("show"), 0);
}

TEST_F(MainWindowTest, AFailedHideStillDropsTheTaskbarEntryAndReportsTheFailure) {
  window.fail.insert("hide");
  SharedResult<> begun = mainWindowVisibility().beginShutdown();
  test::settle(begun);
  EXPECT_TRUE(begun.isFailed());
  EXPECT_TRUE(window.skipTaskbar);
}

TEST_F(MainWindowTest, TheFitTimerRefitsOnlyWhenTheDisplayOrTheSizeChanged) {
  const Display wide = display("wide", {1920, 1080}, QPointF(0, 0), QSizeF(1920, 1040));
  displays.all = {wide, display("small", {1366, 768}, QPointF(1920, 0), QSizeF(1366, 728))};
  AdaptiveDesktopWindow& fit = AdaptiveDesktopWindow::instance();
  fit.start();
  fit.start();  // once only

  clock.advance(Millis(3000));
  test::drainEvents();
  EXPECT_EQ(window.rect, QRectF(240, 60, 1440, 920)) << "the first tick fits";

  // Dragged within the display: stays where the user put it.
  window.rect.moveTo(100, 50);
  clock.advance(Millis(3000));
  EXPECT_EQ(window.rect.topLeft(), QPointF(100, 50));

  // A drift of 1.5 px is tolerated, 2 px is not.
  window.rect.setWidth(1441.5);
  clock.advance(Millis(3000));
  EXPECT_EQ(window.rect.width(), 1441.5);
  window.rect.setWidth(1442);
  clock.advance(Millis(3000));
  EXPECT_EQ(window.rect, QRectF(240, 60, 1440, 920));

  // Moved to the other display: fitted and centred there.
  window.rect.moveTo(2000, 100);
  clock.advance(Millis(3000));
  EXPECT_EQ(window.rect, QRectF(1920 + 32, 8, 1302, 712));

  // The same display's work area changed (taskbar grew).
  displays.all[1].visibleSize = QSizeF(1366, 700);
  clock.advance(Millis(3000));
  EXPECT_EQ(window.rect, QRectF(1920 + 32, 8, 1302, 684));
  EXPECT_EQ(clock.activeTimers(), 1);
}

TEST_F(MainWindowTest, AFitPassIsNotStartedWhileOneRuns) {
  displays.all = {display("a", {1920, 1080})};
  window.hang.insert("bounds");
  AdaptiveDesktopWindow::instance().refresh();
  AdaptiveDesktopWindow::instance().refresh();
  EXPECT_EQ(window.count("bounds"), 1);
}

// The host's half of the channel for these tests: answers "ready" with a given value.
void hostAnswersReady(engine::MethodChannel& channel, bool activated) {
  channel.setMethodCallHandler(
      [activated](const engine::MethodCall& call, std::unique_ptr<engine::MethodResult> result) {
        if (call.method == "ready") result->success(engine::ChannelValue(activated));
      });
}

TEST_F(MainWindowTest, ReadyAnsweringTrueShowsTheWindow) {
  engine::MethodChannel hostChannel(host, std::string(engine::kWindowActivationChannel));
  for (const bool activated : {false, true}) {
    window.calls.clear();
    window.visible = false;
    hostAnswersReady(hostChannel, activated);
    SharedResult<> ready = initializeWindowActivation();
    ASSERT_TRUE(test::settle(ready));
    EXPECT_FALSE(ready.isFailed());
    EXPECT_EQ(window.visible, activated) << "ready answered " << activated;
  }
}

TEST_F(MainWindowTest, HostCallsShowTheWindowAndRunTheUpdateShutdown) {
  engine::MethodChannel hostChannel(host, std::string(engine::kWindowActivationChannel));
  hostAnswersReady(hostChannel, false);
  int shutdowns = 0;
  test::settle(initializeWindowActivation([&shutdowns] {
    ++shutdowns;
    return SharedResult<>::completed();
  }));

  const auto call = [&](const char* method) {
    SharedResult<engine::ChannelValue> reply = hostChannel.invokeMethod(method);
    EXPECT_TRUE(test::settle(reply));
    EXPECT_FALSE(reply.isFailed()) << method << " gets an empty reply";
  };
  call("activate");
  EXPECT_TRUE(window.visible);
  call("shutdownForUpdate");
  EXPECT_EQ(shutdowns, 1);
  call("somethingElse");

  // A later installation without a shut-down action replaces the handler.
  test::settle(initializeWindowActivation());
  call("shutdownForUpdate");
  EXPECT_EQ(shutdowns, 1);
}

TEST_F(MainWindowTest, ReadyFailsWithoutTheHostChannel) {
  SharedResult<> ready = initializeWindowActivation();
  ASSERT_TRUE(test::settle(ready));
  EXPECT_TRUE(ready.isFailed());
}

}  // namespace
}  // namespace zelk
