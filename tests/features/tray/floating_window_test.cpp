#include <cmath>
#include <limits>

#include <QApplication>
#include <QDir>
#include <QMenu>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include "core/base/fake_clock.h"
#include "core/diagnostics/connection_log.h"
#include "core/i18n/app_i18n.h"
#include "engine/binary_messenger.h"
#include "engine/channel_names.h"
#include "engine/method_channel.h"
#include "features/tray/floating_traffic_model.h"
#include "features/tray/floating_window_controller.h"
#include "host/floating_traffic_channel.h"
#include "host/floating_traffic_window.h"
#include "tests/features/tray/log_lines.h"
#include "tests/support/screenshot_check.h"
#include "tests/support/task_runner.h"
#include "tests/support/test_env.h"

namespace zelk {
namespace {

using namespace std::chrono_literals;
using engine::ChannelValue;

const WallTime kNow = WallTime(std::chrono::seconds(1'800'000'000));

TrafficHistory floatingHistory(double up, double down, std::chrono::microseconds age) {
  TrafficHistory h = TrafficHistory::empty();
  h.proxiedUp.back() = up;
  h.proxiedDown.back() = down;
  h.updatedAt = kNow - age;
  return h;
}

std::string textOf(const ChannelValue& model, const char* key) { return *model.find(key)->asString(); }
double doubleOf(const ChannelValue& model, const char* key) {
  const double* value = model.find(key)->asDouble();
  EXPECT_NE(value, nullptr) << key << " must be a double";
  return value ? *value : std::nan("");
}
bool boolOf(const ChannelValue& model, const char* key) { return *model.find(key)->asBool(); }

TEST(SphereFillBoundaryTest, ChordHeights) {
  EXPECT_EQ(sphereFillBoundary(0.5), 0.49999999999954525);
  EXPECT_NEAR(sphereFillBoundary(0.75), 0.70199, 1e-5);
  EXPECT_NEAR(sphereFillBoundary(0.25), 0.29801, 1e-5);
  EXPECT_EQ(sphereFillBoundary(-0.2), 0.0);
  EXPECT_EQ(sphereFillBoundary(0.0), 0.0);
  EXPECT_EQ(sphereFillBoundary(1.0), 1.0);
  EXPECT_EQ(sphereFillBoundary(1.5), 1.0);
  EXPECT_EQ(sphereFillBoundary(std::nan("")), 0.0);
}

TEST(FloatingTrafficModelTest, KeysInOrderWithDoublesAlways) {
  const ChannelValue model = floatingTrafficModel(QStringLiteral("Close floating window"), true,
                                                  TrafficHistory::empty(), kNow, MihomoStatus::disconnected);
  std::vector<std::string> keys;
  for (const auto& [key, value] : model.asMap()->entries()) keys.push_back(*key.asString());
  EXPECT_EQ(keys, (std::vector<std::string>{"enabled", "connected", "upload", "download", "hasTraffic",
                                            "uploadFraction", "fillBoundary", "closeLabel"}));
  EXPECT_EQ(textOf(model, "upload"), "↑ 0 B/s");
  EXPECT_EQ(textOf(model, "download"), "↓ 0 B/s");
  EXPECT_FALSE(boolOf(model, "hasTraffic"));
  EXPECT_EQ(doubleOf(model, "uploadFraction"), 0.5);
  EXPECT_EQ(doubleOf(model, "fillBoundary"), 0.49999999999954525);
  EXPECT_EQ(textOf(model, "closeLabel"), "Close floating window");
}

TEST(FloatingTrafficModelTest, RatesFreshnessAndSplit) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* name;
    MihomoStatus status;
    TrafficHistory history;
    std::string upload;
    std::string download;
    bool hasTraffic;
    double fraction;
  };
  TrafficHistory emptySeries = floatingHistory(1, 1, 0s);
  emptySeries.proxiedUp.clear();
  TrafficHistory noTime = floatingHistory(1, 1, 0s);
  noTime.updatedAt.reset();
  const std::vector<Case> cases = {
      {"1.5 up, 0.5 down", MihomoStatus::connected, floatingHistory(1.5, 0.5, 1s), "↑ 1.5 MB/s",
       "↓ 512.0 KB/s", true, 0.75},
      {"4 s old still counts", MihomoStatus::connected, floatingHistory(1, 1, 4s), "↑ 1.0 MB/s", "↓ 1.0 MB/s",
       true, 0.5},
      {"4.000001 s old is stale", MihomoStatus::connected, floatingHistory(1, 1, 4'000'001us), "↑ 0 B/s",
       "↓ 0 B/s", false, 0.5},
      {"a sample from the future", MihomoStatus::connected, floatingHistory(1, 1, -1us), "↑ 0 B/s", "↓ 0 B/s",
       false, 0.5},
      {"long ago", MihomoStatus::connected, floatingHistory(1, 1, 24h), "↑ 0 B/s", "↓ 0 B/s", false, 0.5},
      {"not connected", MihomoStatus::recovering, floatingHistory(1, 1, 0s), "↑ 0 B/s", "↓ 0 B/s", false,
       0.5},
      {"only download", MihomoStatus::connected, floatingHistory(0, 2, 0s), "↑ 0 B/s", "↓ 2.0 MB/s", true,
       0.0},
      {"only upload", MihomoStatus::connected, floatingHistory(2, 0, 0s), "↑ 2.0 MB/s", "↓ 0 B/s", true, 1.0},
      {"NaN and infinity", MihomoStatus::connected, floatingHistory(std::nan(""), inf, 0s), "↑ 0 B/s",
       "↓ 0 B/s", false, 0.5},
      {"negative", MihomoStatus::connected, floatingHistory(-3, 1, 0s), "↑ 0 B/s", "↓ 1.0 MB/s", true, 0.0},
      {"1e300 is capped", MihomoStatus::connected, floatingHistory(1e300, 1e300, 0s), "↑ 8381903.17 GB/s",
       "↓ 8381903.17 GB/s", true, 0.5},
      {"no series", MihomoStatus::connected, emptySeries, "↑ 0 B/s", "↓ 1.0 MB/s", true, 0.0},
      {"no time of a last sample", MihomoStatus::connected, noTime, "↑ 0 B/s", "↓ 0 B/s", false, 0.5},
  };
  for (const Case& c : cases) {
    const ChannelValue m = floatingTrafficModel(QStringLiteral("x"), true, c.history, kNow, c.status);
    EXPECT_EQ(textOf(m, "upload"), c.upload) << c.name;
    EXPECT_EQ(textOf(m, "download"), c.download) << c.name;
    EXPECT_EQ(boolOf(m, "hasTraffic"), c.hasTraffic) << c.name;
    EXPECT_EQ(doubleOf(m, "uploadFraction"), c.fraction) << c.name;
    EXPECT_EQ(doubleOf(m, "fillBoundary"), sphereFillBoundary(c.fraction)) << c.name;
    EXPECT_EQ(boolOf(m, "connected"), c.status == MihomoStatus::connected) << c.name;
  }
}

// --- the controller over a recording host ---

int floatingWarnings() { return test::logLinesWith(QStringLiteral("[WARNING] [floating window]")); }

struct FloatingFixture {
  FakeClock clock{kNow};
  engine::LinkedMessenger hostSide;
  engine::LinkedMessenger appSide;
  std::unique_ptr<engine::MethodChannel> host;
  std::vector<engine::MethodCall> calls;
  std::optional<std::string> replyError;
  State<MihomoState> core;
  std::optional<bool> stored;
  bool failStore = false;
  bool storedWrongKind = false;
  int historyReads = 0;
  int shows = 0;
  std::unique_ptr<FloatingWindowController> controller;

  explicit FloatingFixture(bool hostHandles = true) {
    AppI18n::setActiveLanguage(QStringLiteral("en"));
    engine::LinkedMessenger::link(hostSide, appSide);
    host = std::make_unique<engine::MethodChannel>(hostSide, std::string(engine::kFloatingTrafficChannel));
    if (hostHandles) {
      host->setMethodCallHandler(
          [this](const engine::MethodCall& call, std::unique_ptr<engine::MethodResult> r) {
            calls.push_back(call);
            if (replyError) {
              r->error(*replyError, "Unable to create floating window");
            } else {
              r->success();
            }
          });
    }
  }
  ~FloatingFixture() { controller.reset(); }

  void make() {
    FloatingWindowSources s;
    s.storedEnabled = [this] {
      if (storedWrongKind) throw std::runtime_error("floating_window_enabled holds a text");
      return stored.value_or(false);
    };
    s.storeEnabled = [this](bool on) {
      if (failStore) return SharedResult<>::failed(std::make_exception_ptr(std::runtime_error("disk full")));
      stored = on;
      return SharedResult<>::completed();
    };
    s.coreState = &core;
    s.history = [this] {
      ++historyReads;
      return floatingHistory(1.5, 0.5, 0s);
    };
    s.showMainWindow = [this] {
      ++shows;
      return SharedResult<>::completed();
    };
    s.messenger = &appSide;
    controller = std::make_unique<FloatingWindowController>(std::move(s), clock);
  }
  // Runs due timers and lets the messengers deliver.
  void pump(Millis by = 0ms) {
    clock.advance(by);
    for (int i = 0; i < 4; ++i) test::drainEvents();
  }
  std::vector<std::string> methods() const {
    std::vector<std::string> names;
    for (const auto& call : calls) names.push_back(call.method);
    return names;
  }
  const ChannelValue& lastModel() const { return calls.back().arguments; }
  SharedResult<ChannelValue> hostCalls(const char* method) { return host->invokeMethod(method); }
};

TEST(FloatingWindowControllerTest, SendsOnceWhenMadeAndNeverReadsHistoryWhileOff) {
  FloatingFixture f;
  f.make();
  EXPECT_TRUE(f.calls.empty());
  f.pump();
  ASSERT_EQ(f.methods(), std::vector<std::string>{"update"});
  EXPECT_FALSE(boolOf(f.lastModel(), "enabled"));
  f.core.set(MihomoState{MihomoStatus::connected});
  f.pump(5000ms);
  EXPECT_EQ(f.calls.size(), 2u) << "one per core change, no timer while off";
  EXPECT_EQ(f.historyReads, 0);
  EXPECT_EQ(textOf(f.lastModel(), "upload"), "↑ 0 B/s") << "zero rates while off, even connected";
  EXPECT_FALSE(f.controller->isTimerRunning());
}

TEST(FloatingWindowControllerTest, StoredSwitchOnFeedsEverySecond) {
  FloatingFixture f;
  f.stored = true;
  f.core.set(MihomoState{MihomoStatus::connected});
  f.make();
  f.pump();
  EXPECT_TRUE(boolOf(f.lastModel(), "enabled"));
  EXPECT_EQ(textOf(f.lastModel(), "upload"), "↑ 1.5 MB/s");
  f.pump(3000ms);
  EXPECT_EQ(f.calls.size(), 4u);
}

TEST(FloatingWindowControllerTest, StoredValueOfAnotherKindCountsAsOffAndTheToggleStoresABool) {
  FloatingFixture f;
  f.storedWrongKind = true;
  f.make();
  EXPECT_FALSE(f.controller->state());
  f.storedWrongKind = false;
  test::settle(f.controller->setEnabled(true));
  EXPECT_EQ(f.stored, true);
}

TEST(FloatingWindowControllerTest, SwitchingOnAndOff) {
  FloatingFixture f;
  f.make();
  f.pump();
  std::vector<bool> changes;
  QObject::connect(f.controller.get(), &FloatingWindowController::stateChanged,
                   [&](bool on) { changes.push_back(on); });
  SharedResult<> on = f.controller->setEnabled(true);
  f.pump();
  ASSERT_TRUE(on.isDone());
  EXPECT_EQ(f.stored, true);
  EXPECT_TRUE(f.controller->isTimerRunning());
  EXPECT_TRUE(boolOf(f.lastModel(), "enabled"));
  SharedResult<> off = f.controller->setEnabled(false);
  f.pump();
  EXPECT_EQ(f.stored, false);
  EXPECT_FALSE(f.controller->isTimerRunning());
  EXPECT_FALSE(boolOf(f.lastModel(), "enabled"));
  EXPECT_EQ(changes, (std::vector<bool>{true, false}));
  const size_t sent = f.calls.size();
  f.pump(3000ms);
  EXPECT_EQ(f.calls.size(), sent);
}

TEST(FloatingWindowControllerTest, AFailedStoreLeavesStateTimerAndHostAlone) {
  FloatingFixture f;
  f.make();
  f.pump();
  f.failStore = true;
  SharedResult<> on = f.controller->setEnabled(true);
  f.pump();
  ASSERT_TRUE(on.isFailed());
  EXPECT_FALSE(f.controller->state());
  EXPECT_FALSE(f.controller->isTimerRunning());
  EXPECT_EQ(f.calls.size(), 1u);
}

TEST(FloatingWindowControllerTest, HostCallsShowTheWindowAndCloseTheSwitch) {
  FloatingFixture f;
  f.stored = true;
  f.make();
  f.pump();
  SharedResult<ChannelValue> shown = f.hostCalls("showMain");
  ASSERT_TRUE(test::settle(shown));
  EXPECT_FALSE(shown.isFailed());
  EXPECT_EQ(f.shows, 1);
  f.calls.clear();
  SharedResult<ChannelValue> closed = f.hostCalls("close");
  ASSERT_TRUE(test::settle(closed));
  f.pump();
  EXPECT_FALSE(closed.isFailed());
  EXPECT_EQ(f.stored, false);
  EXPECT_FALSE(f.controller->isTimerRunning());
  ASSERT_EQ(f.methods(), std::vector<std::string>{"update"});
  EXPECT_FALSE(boolOf(f.lastModel(), "enabled"));
  SharedResult<ChannelValue> other = f.hostCalls("somethingElse");
  ASSERT_TRUE(test::settle(other));
  EXPECT_FALSE(other.isFailed());

  f.failStore = true;
  f.controller->setEnabled(true);  // fails: stays off
  SharedResult<ChannelValue> failing = f.hostCalls("close");
  ASSERT_TRUE(test::settle(failing));
  EXPECT_TRUE(failing.isFailed()) << "a failed store is answered as an error";
}

TEST(FloatingWindowControllerTest, FailedSendsAreLoggedOnceEach) {
  for (const bool handles : {true, false}) {
    ConnectionLog::instance().clear();
    FloatingFixture f(handles);
    f.replyError = "floating_create";
    f.make();
    f.pump();
    f.controller->refresh();
    f.pump();
    EXPECT_EQ(floatingWarnings(), 2) << (handles ? "error replies" : "no host handler");
  }
}

TEST(FloatingWindowControllerTest, ShutdownSendsDisposeOnceAfterQueuedSends) {
  FloatingFixture f;
  f.stored = true;
  f.make();
  f.pump();
  f.calls.clear();
  f.controller->refresh();  // goes out at once
  f.controller->refresh();  // waits for the first and then stops
  f.controller->shutdown();
  f.controller->shutdown();
  f.pump(3000ms);
  EXPECT_EQ(f.methods(), (std::vector<std::string>{"update", "dispose"}));
  EXPECT_TRUE(f.controller->refresh().isDone());
  EXPECT_TRUE(f.controller->setEnabled(false).isDone());
  f.pump();
  EXPECT_EQ(f.calls.size(), 2u);
  SharedResult<ChannelValue> late = f.hostCalls("showMain");
  ASSERT_TRUE(test::settle(late));
  EXPECT_EQ(f.shows, 0) << "host calls after shutdown do nothing";
  f.controller.reset();
  f.pump();
  EXPECT_EQ(f.calls.size(), 2u) << "the disposal of the holder adds no second dispose";
}

// --- the controller with the host's real bubble ---

struct RealBubbleFixture {
  FakeClock clock{kNow};
  engine::LinkedMessenger hostSide;
  engine::LinkedMessenger appSide;
  engine::MethodChannel host{hostSide, std::string(engine::kFloatingTrafficChannel)};
  host::FloatingTrafficWindow bubble;
  QWidget main;
  State<MihomoState> core{MihomoState{MihomoStatus::connected}};
  std::optional<bool> stored;
  TrafficHistory history = floatingHistory(1.5, 0.5, 0s);
  std::unique_ptr<FloatingWindowController> controller;
  std::vector<std::string> received;

  RealBubbleFixture() {
    AppI18n::setActiveLanguage(QStringLiteral("en"));
    engine::LinkedMessenger::link(hostSide, appSide);
    main.setObjectName(QStringLiteral("HostWindow"));
    bubble.attach(&main, [this](const char* event) { host.invokeMethod(event); });
    host.setMethodCallHandler(
        [this](const engine::MethodCall& call, std::unique_ptr<engine::MethodResult> r) {
          received.push_back(call.method);
          host::handleFloatingTrafficCall(bubble, call, std::move(r));
        });
    FloatingWindowSources s;
    s.storedEnabled = [this] { return stored.value_or(false); };
    s.storeEnabled = [this](bool on) {
      stored = on;
      return SharedResult<>::completed();
    };
    s.coreState = &core;
    s.history = [this] { return history; };
    s.showMainWindow = [this] {
      main.show();
      return SharedResult<>::completed();
    };
    s.messenger = &appSide;
    controller = std::make_unique<FloatingWindowController>(std::move(s), clock);
  }
  ~RealBubbleFixture() { controller.reset(); }
  void pump() {
    clock.advance(0ms);
    for (int i = 0; i < 4; ++i) test::drainEvents();
  }
};

TEST(FloatingWindowWithHostBubble, SwitchClickCloseAndShutdown) {
  RealBubbleFixture f;
  f.pump();
  EXPECT_EQ(f.received, std::vector<std::string>{"update"});
  EXPECT_TRUE(f.bubble.bubble() == nullptr || !f.bubble.bubble()->isVisible());

  SharedResult<> on = f.controller->setEnabled(true);
  ASSERT_TRUE(test::settle(on));
  f.pump();
  QWidget* bubble = f.bubble.bubble();
  ASSERT_NE(bubble, nullptr);
  EXPECT_TRUE(bubble->isVisible());
  EXPECT_TRUE(f.bubble.model().hasTraffic);
  EXPECT_NEAR(f.bubble.model().split(), 8 + 108 * 0.70199, 108 * 1e-5);
  EXPECT_EQ(f.bubble.model().upload, "↑ 1.5 MB/s");
  EXPECT_EQ(f.bubble.model().download, "↓ 512.0 KB/s");

  ASSERT_FALSE(f.main.isVisible());
  ASSERT_TRUE(QTest::qWaitForWindowExposed(bubble));
  QTest::mouseClick(bubble, Qt::LeftButton, {}, QPoint(50, 50));
  ASSERT_TRUE(test::waitUntil([&] { return f.main.isVisible(); }));

  // The bubble's own menu entry: chosen as soon as the menu is open.
  f.main.hide();
  f.received.clear();
  QTimer::singleShot(0, [] {
    auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
    if (menu == nullptr) return;
    QTest::keyClick(menu, Qt::Key_Down);
    QTest::keyClick(menu, Qt::Key_Return);
  });
  QContextMenuEvent event(QContextMenuEvent::Mouse, QPoint(50, 50), bubble->mapToGlobal(QPoint(50, 50)));
  QApplication::sendEvent(bubble, &event);
  ASSERT_TRUE(test::waitUntil([&] { return f.stored == false; }));
  f.pump();
  EXPECT_FALSE(f.controller->state());
  EXPECT_EQ(f.received, std::vector<std::string>{"update"}) << "one update with the switch off";
  EXPECT_FALSE(f.bubble.model().enabled);
  EXPECT_FALSE(bubble->isVisible());

  f.controller->shutdown();
  f.pump();
  EXPECT_EQ(f.received.back(), "dispose");
  EXPECT_EQ(f.bubble.bubble(), nullptr) << "shutdown destroys the bubble";
}

TEST(FloatingWindowWithHostBubble, Screenshots) {
  // The bubble in its states, for people to look at.
  struct Shot {
    const char* name;
    MihomoStatus status;
    TrafficHistory history;
  };
  const Shot shots[] = {
      {"traffic", MihomoStatus::connected, floatingHistory(1.5, 0.5, 0s)},
      {"idle", MihomoStatus::connected, floatingHistory(0, 0, 0s)},
      {"disconnected", MihomoStatus::disconnected, TrafficHistory::empty()},
  };
  const QString folder = test::binDir() + QStringLiteral("/../screenshots");
  for (const Shot& shot : shots) {
    RealBubbleFixture f;
    f.core.set(MihomoState{shot.status});
    f.history = shot.history;
    test::settle(f.controller->setEnabled(true));
    f.pump();
    ASSERT_NE(f.bubble.bubble(), nullptr);
    test::checkedScreenshot(*f.bubble.bubble(), folder, QStringLiteral("floating_bubble_%1").arg(shot.name));
  }
}

}  // namespace
}  // namespace zelk
