#include <gtest/gtest.h>

#include <QImageReader>
#include <QTemporaryDir>

#include "core/base/fake_clock.h"
#include "core/diagnostics/connection_log.h"
#include "core/i18n/app_i18n.h"
#include "features/tray/floating_window_controller.h"
#include "features/tray/tray_refresh_queue.h"
#include "features/tray/tray_service.h"
#include "tests/features/tray/fake_notification_area.h"
#include "tests/features/tray/log_lines.h"
#include "tests/support/task_runner.h"

namespace zelk {
namespace {

using namespace std::chrono_literals;

int trayWarnings() { return test::logLinesWith(QStringLiteral("[WARNING] [tray] Tray refresh failed: ")); }

// --- the coalescing queue ---

struct QueueFixture {
  int runs = 0;
  std::vector<SharedResult<>> gates;  // one per run, completed by the test
  bool fail = false;
  TrayRefreshQueue queue{[this] {
    ++runs;
    if (fail) return SharedResult<>::failed(std::make_exception_ptr(std::runtime_error("boom")));
    gates.emplace_back();
    return gates.back();
  }};
  void turn() { test::drainEvents(); }
};

TEST(TrayRefreshQueueTest, RequestsOfOneTurnShareOneRun) {
  QueueFixture f;
  SharedResult<> a = f.queue.request();
  SharedResult<> b = f.queue.request();
  SharedResult<> c = f.queue.request();
  EXPECT_EQ(f.runs, 0) << "nothing runs inside the turn";
  f.turn();
  EXPECT_EQ(f.runs, 1);
  EXPECT_FALSE(a.isDone());
  f.gates[0].complete();
  EXPECT_TRUE(a.isDone() && b.isDone() && c.isDone());
  EXPECT_TRUE(a == b && b == c);
}

TEST(TrayRefreshQueueTest, ARequestDuringARunAddsExactlyOneRunToTheCycle) {
  QueueFixture f;
  SharedResult<> first = f.queue.request();
  f.turn();
  SharedResult<> during = f.queue.request();
  f.queue.request();
  EXPECT_TRUE(first == during);
  f.gates[0].complete();
  EXPECT_EQ(f.runs, 2);
  EXPECT_FALSE(during.isDone()) << "completes only after the extra run";
  f.gates[1].complete();
  EXPECT_TRUE(during.isDone());
  EXPECT_EQ(f.runs, 2);
  SharedResult<> later = f.queue.request();
  EXPECT_FALSE(later == first) << "a request after the cycle starts a new one";
  f.turn();
  EXPECT_EQ(f.runs, 3);
}

TEST(TrayRefreshQueueTest, AFailingRunFailsTheCycleAndTheNextCycleRuns) {
  QueueFixture f;
  f.fail = true;
  SharedResult<> a = f.queue.request();
  SharedResult<> b = f.queue.request();
  f.turn();
  EXPECT_TRUE(a.isFailed() && b.isFailed());
  f.fail = false;
  SharedResult<> next = f.queue.request();
  f.turn();
  f.gates.back().complete();
  EXPECT_TRUE(next.isDone() && !next.isFailed());
}

TEST(TrayRefreshQueueTest, AWaiterAskingAgainStartsANewCycle) {
  QueueFixture f;
  SharedResult<> again;
  SharedResult<> first = f.queue.request();
  first.onDone([&] { again = f.queue.request(); });
  f.turn();
  f.gates[0].complete();
  ASSERT_FALSE(again.isDone());
  f.turn();
  EXPECT_EQ(f.runs, 2);
  f.gates[1].complete();
  EXPECT_TRUE(again.isDone());
}

TEST(TrayRefreshQueueTest, DisposeCompletesThePendingCycleAndLaterRequestsAtOnce) {
  QueueFixture f;
  SharedResult<> pending = f.queue.request();
  f.queue.dispose();
  EXPECT_TRUE(pending.isDone() && !pending.isFailed());
  EXPECT_TRUE(f.queue.request().isDone());
  f.turn();
  EXPECT_EQ(f.runs, 0);
}

// --- the service over a fake notification area ---

Node trayServiceNode(std::int64_t id, const QString& name, int latency) {
  Node n;
  n.id = id;
  n.name = name;
  n.latencyMs = latency;
  n.country = QStringLiteral("DE");
  return n;
}

struct TrayFixture {
  FakeClock clock;
  test::FakeNotificationArea area;
  DashboardVm vm;
  std::optional<WallTime> since;
  TrayChoiceSources choices;
  bool systemProxy = true;
  int shows = 0;
  int dashboardReads = 0;
  bool storedFloating = false;
  bool failStore = false;
  std::unique_ptr<FloatingWindowController> floating;
  std::unique_ptr<TrayService> tray;
  QStringList handled;

  TrayFixture() {
    AppI18n::setActiveLanguage(QStringLiteral("en"));
    FloatingWindowSources fs;
    fs.storedEnabled = [this] { return storedFloating; };
    fs.storeEnabled = [this](bool on) {
      if (failStore) return SharedResult<>::failed(std::make_exception_ptr(std::runtime_error("disk full")));
      storedFloating = on;
      return SharedResult<>::completed();
    };
    TrayServiceSources s;
    s.dashboard = [this] {
      ++dashboardReads;
      return vm;
    };
    s.connectedSince = [this] { return since; };
    s.systemProxyEnabled = [this] { return systemProxy; };
    s.choices = [this] { return choices; };
    s.floatingWindow = [this, fs]() -> FloatingWindowController& {
      if (!floating) floating = std::make_unique<FloatingWindowController>(fs, clock);
      return *floating;
    };
    s.showMainWindow = [this] {
      ++shows;
      return SharedResult<>::completed();
    };
    s.executableFolder = QStringLiteral("/nonexistent/bin");
    s.workingFolder = QStringLiteral("/nonexistent/cwd");
    tray = std::make_unique<TrayService>(std::move(s), area, clock);
    tray->setClickHandler([this](const QString& key) { handled << key; });
  }
  ~TrayFixture() { tray.reset(); }

  // Runs the zero-delay timers of the queues.
  void turn() {
    for (int i = 0; i < 4; ++i) {
      clock.advance(0ms);
      test::drainEvents();
    }
  }
  void initialise() {
    SharedResult<> done = tray->init();
    turn();
    ASSERT_TRUE(done.isDone());
    done.get();
  }
  NotificationAreaListener& listener() { return *area.listeners.at(0); }
};

TEST(TrayServiceTest, InitSetsIconTooltipAndMenuThenIsReady) {
  TrayFixture f;
  EXPECT_TRUE(f.area.calls.isEmpty()) << "construction touches nothing";
  EXPECT_FALSE(f.tray->isReady());
  f.initialise();
  EXPECT_EQ(f.area.calls.mid(0, 3), (QStringList{"icon", "tooltip", "icon"}));
  EXPECT_EQ(f.area.menusInstalled, 1);
  EXPECT_EQ(f.area.menu.size(), 15u);
  EXPECT_EQ(f.area.toolTip, QStringLiteral("Zelk \u2014 Disconnected"));
  EXPECT_EQ(f.area.icon, QStringLiteral("/nonexistent/bin/data/app_assets/assets/icon/app_icon.ico"))
      << "with neither file present the first candidate is used";
  EXPECT_TRUE(f.tray->isReady());
  EXPECT_NE(f.floating, nullptr) << "init takes the floating controller";

  const QStringList before = f.area.calls;
  f.tray->init();
  f.turn();
  EXPECT_EQ(f.area.calls, before) << "a second init changes nothing";

  f.area.hostAvailable = false;
  EXPECT_FALSE(f.tray->isReady()) << "no tray host shows the icon";
}

TEST(TrayServiceTest, IconPathPrefersTheExecutableFolderThenTheWorkingDirectory) {
  QTemporaryDir exe;
  QTemporaryDir cwd;
  const QString inCwd = cwd.path() + QStringLiteral("/assets/icon/app_icon.ico");
  QDir().mkpath(cwd.path() + QStringLiteral("/assets/icon"));
  QFile(inCwd).open(QIODevice::WriteOnly);
  EXPECT_EQ(TrayService::_iconPathFor(exe.path(), cwd.path()), inCwd);
  const QString inExe = exe.path() + QStringLiteral("/data/app_assets/assets/icon/app_icon.ico");
  QDir().mkpath(exe.path() + QStringLiteral("/data/app_assets/assets/icon"));
  QFile(inExe).open(QIODevice::WriteOnly);
  EXPECT_EQ(TrayService::_iconPathFor(exe.path(), cwd.path()), inExe);
}

TEST(TrayServiceTest, TooltipTextsAndConnectedTime) {
  TrayFixture f;
  struct Case {
    MihomoStatus status;
    std::optional<std::chrono::microseconds> connectedAgo;  // none: no start time
    QString exit;
    QString tooltip;
  };
  const std::vector<Case> cases = {
      {MihomoStatus::disconnected, std::nullopt, "", "Zelk \u2014 Disconnected"},
      {MihomoStatus::connecting, std::nullopt, "", "Zelk \u2014 Connecting..."},
      {MihomoStatus::recovering, 10s, "x", "Zelk \u2014 Connection issue, recovering"},
      {MihomoStatus::disconnecting, std::nullopt, "", "Zelk \u2014 Disconnecting..."},
      {MihomoStatus::error, std::nullopt, "", "Zelk \u2014 Error"},
      {MihomoStatus::connected, 27h + 5min, "Tokyo", "Zelk \u2014 Connected \u00B7 27:05:00\nTokyo"},
      {MihomoStatus::connected, std::nullopt, "", "Zelk \u2014 Connected \u00B7 00:00:00\n"},
      {MihomoStatus::connected, -5s, "G & <b>", "Zelk \u2014 Connected \u00B7 00:00:00\nG & <b>"},
  };
  for (const Case& c : cases) {
    f.since = c.connectedAgo ? std::optional(f.clock.now() - *c.connectedAgo) : std::nullopt;
    DashboardVm vm;
    vm.exitName = c.exit;
    EXPECT_EQ(f.tray->_tooltipForStatus(c.status, vm), c.tooltip);
  }
  EXPECT_EQ(trayConnectedDuration(std::nullopt, f.clock.now()), 0us);
}

TEST(TrayServiceTest, TooltipTicksOnlyWhileConnected) {
  TrayFixture f;
  f.vm.status = MihomoStatus::connected;
  f.vm.exitName = QStringLiteral("Tokyo");
  f.since = f.clock.now();
  f.initialise();
  EXPECT_TRUE(f.tray->isTooltipTicking());
  const int menus = f.area.menusInstalled;
  f.area.calls.clear();
  f.clock.advance(1000ms);
  f.turn();
  EXPECT_EQ(f.area.calls, QStringList{"tooltip"}) << "a tick sets only the tooltip";
  EXPECT_EQ(f.area.toolTip, QStringLiteral("Zelk \u2014 Connected \u00B7 00:00:01\nTokyo"));
  f.clock.advance(2000ms);
  f.turn();
  EXPECT_EQ(f.area.toolTip, QStringLiteral("Zelk \u2014 Connected \u00B7 00:00:03\nTokyo"));
  EXPECT_EQ(f.area.menusInstalled, menus);

  f.vm.status = MihomoStatus::disconnected;
  f.tray->refresh();
  f.turn();
  EXPECT_FALSE(f.tray->isTooltipTicking()) << "the next rebuild stops the timer";
  f.area.calls.clear();
  f.clock.advance(5000ms);
  EXPECT_TRUE(f.area.calls.isEmpty());
}

TEST(TrayServiceTest, RebuildShowsTheCurrentChoices) {
  TrayFixture f;
  f.choices.nodes = {trayServiceNode(1, QStringLiteral("a"), 50),
                     trayServiceNode(2, QStringLiteral("b"), 80)};
  f.choices.currentNodeId = 2;
  NodeGroup group;
  group.id = 9;
  group.name = QStringLiteral("Group");
  f.choices.nodeGroups = {group};
  f.choices.policies = {{1, QStringLiteral("Smart"), QStringLiteral("*")}};
  f.choices.activePolicyId = 1;
  f.vm.tunnelMode = TunnelMode::wintun;
  f.vm.exitName = QStringLiteral("b");
  f.systemProxy = false;
  f.initialise();
  ASSERT_NE(f.area.find("select_node:2"), nullptr);
  EXPECT_TRUE(f.area.find("select_node:2")->checked);
  EXPECT_FALSE(f.area.find("select_node_group:9")->checked);
  EXPECT_TRUE(f.area.find("select_policy:1")->checked);
  EXPECT_EQ(f.area.find("tunnel_mode")->label,
            QStringLiteral("Tunnel mode: ") + displayText(TunnelMode::wintun));
  EXPECT_EQ(f.area.find("tunnel_mode")->label, QStringLiteral("Tunnel mode: TUN"));
  EXPECT_EQ(f.area.find("system_proxy")->label, QStringLiteral("System proxy: Off"));
  EXPECT_EQ(f.area.find("current_node")->label, QStringLiteral("Current node: b"));

  f.choices.currentNodeGroupId = 9;
  f.tray->refresh();
  f.tray->refresh();
  f.turn();
  EXPECT_EQ(f.area.menusInstalled, 2) << "two requests in one turn cost one rebuild";
  EXPECT_FALSE(f.area.find("select_node:2")->checked);
  EXPECT_TRUE(f.area.find("select_node_group:9")->checked);
}

TEST(TrayServiceTest, RightPressRebuildsThenPopsUpAndAFailedRebuildPopsNothing) {
  TrayFixture f;
  f.initialise();
  f.area.calls.clear();
  f.listener().onTrayIconRightMouseDown();
  f.turn();
  EXPECT_EQ(f.area.calls.last(), QStringLiteral("popup"));
  EXPECT_TRUE(f.area.calls.contains(QStringLiteral("menu")));
  EXPECT_EQ(f.area.popUps, 1);

  f.area.failMenu = true;
  const int warnings = trayWarnings();
  f.listener().onTrayIconRightMouseDown();
  f.turn();
  EXPECT_EQ(f.area.popUps, 1);
  EXPECT_EQ(trayWarnings(), warnings + 1);
  f.listener().onTrayIconMouseUp();
  f.listener().onTrayIconRightMouseUp();
  f.listener().onTrayIconMouseDown();
  EXPECT_EQ(f.shows, 1) << "left press shows the window, releases do nothing";
}

TEST(TrayServiceTest, AMenuTheHostIsAboutToShowIsRebuiltWithoutAPopUp) {
  TrayFixture f;
  f.initialise();
  const int menus = f.area.menusInstalled;
  ASSERT_NE(f.area.find("system_proxy"), nullptr);
  EXPECT_NE(f.area.find("system_proxy")->label, QStringLiteral("System proxy: Off"));
  f.systemProxy = false;
  f.listener().onTrayMenuAboutToShow();
  f.turn();
  EXPECT_EQ(f.area.menusInstalled, menus + 1);
  ASSERT_NE(f.area.find("system_proxy"), nullptr);
  EXPECT_EQ(f.area.find("system_proxy")->label, QStringLiteral("System proxy: Off"));
  EXPECT_EQ(f.area.popUps, 0) << "the host shows the menu itself";
}

TEST(TrayServiceTest, MenuDispatch) {
  TrayFixture f;
  f.initialise();
  const auto choose = [&](const QString& key) {
    TrayMenuItem item;
    item.key = key;
    f.listener().onTrayMenuItemClick(item);
  };
  f.listener().onTrayMenuItemClick(TrayMenuItem{});
  choose(QStringLiteral("show_window"));
  choose(QStringLiteral("select_node:3"));
  choose(QStringLiteral("quit"));
  EXPECT_EQ(f.shows, 1);
  EXPECT_EQ(f.handled, (QStringList{"select_node:3", "quit"}));

  ASSERT_FALSE(f.area.find("floating_window")->checked);
  choose(QStringLiteral("floating_window"));
  f.turn();
  EXPECT_TRUE(f.storedFloating);
  EXPECT_TRUE(f.floating->state());
  f.tray->refresh();
  f.turn();
  EXPECT_TRUE(f.area.find("floating_window")->checked);
  choose(QStringLiteral("floating_window"));
  f.tray->refresh();
  f.turn();
  EXPECT_FALSE(f.storedFloating);
  EXPECT_FALSE(f.area.find("floating_window")->checked) << "unchecked after the next rebuild";

  f.failStore = true;
  const int warnings = trayWarnings();
  choose(QStringLiteral("floating_window"));
  f.turn();
  EXPECT_FALSE(f.floating->state());
  EXPECT_EQ(trayWarnings(), warnings + 1) << "a failed toggle is logged";
}

TEST(TrayServiceTest, DisposeEndsEverythingOnceAndBeforeInitTouchesNothing) {
  {
    TrayFixture f;
    SharedResult<> done = f.tray->dispose();
    EXPECT_TRUE(done.isDone());
    EXPECT_TRUE(f.area.calls.isEmpty());
    EXPECT_EQ(f.floating, nullptr);
    EXPECT_TRUE(f.tray->refresh().isDone()) << "queues are disposed";
  }
  TrayFixture f;
  f.vm.status = MihomoStatus::connected;
  f.initialise();
  f.tray->dispose();
  EXPECT_FALSE(f.tray->isReady());
  EXPECT_FALSE(f.tray->isTooltipTicking());
  EXPECT_TRUE(f.floating->isDisposed());
  EXPECT_TRUE(f.area.listeners.empty());
  EXPECT_EQ(f.area.calls.count(QStringLiteral("destroy")), 1);
  f.tray->dispose();
  EXPECT_EQ(f.area.calls.count(QStringLiteral("destroy")), 1);
  f.area.calls.clear();
  f.tray->refresh();
  f.tray->init();
  f.clock.advance(3000ms);
  EXPECT_TRUE(f.area.calls.isEmpty()) << "not initialised again";
}

}  // namespace
}  // namespace zelk

namespace zelk {
namespace {

TEST(TrayIconArtwork, TheIcoHoldsEverySizeFrom16To256) {
  QImageReader reader(QStringLiteral(ZELK_SOURCE_DIR "/features/tray/assets/app_icon.ico"));
  ASSERT_TRUE(reader.canRead()) << reader.errorString().toStdString();
  QList<int> sides;
  do {
    const QImage image = reader.read();
    ASSERT_FALSE(image.isNull());
    EXPECT_EQ(image.width(), image.height());
    EXPECT_EQ(image.pixelColor(0, 0).alpha(), 0) << "rounded corners are transparent";
    sides << image.width();
  } while (reader.jumpToNextImage());
  std::sort(sides.begin(), sides.end());
  EXPECT_EQ(sides, (QList<int>{16, 24, 32, 48, 64, 128, 256}));
}

}  // namespace
}  // namespace zelk

#include <QApplication>
#include <QDir>
#include <QMenu>
#include <QPainter>

#include "features/tray/qt_notification_area.h"
#include "tests/support/test_env.h"

namespace zelk {
namespace {

TEST(QtNotificationAreaTest, MenuTreeWithLiteralLabelsAndChoices) {
  struct Recorder final : NotificationAreaListener {
    QStringList chosen;
    void onTrayIconMouseDown() override {}
    void onTrayIconMouseUp() override {}
    void onTrayIconRightMouseDown() override {}
    void onTrayIconRightMouseUp() override {}
    void onTrayMenuItemClick(const TrayMenuItem& item) override { chosen << item.key.value_or(QString()); }
  } recorder;
  AppI18n::setActiveLanguage(QStringLiteral("en"));
  QtNotificationArea area;
  area.addListener(&recorder);
  TrayMenuInputs in;
  in.manualNodes = {{QStringLiteral("select_node:1"), QStringLiteral("A & B\tC"), true}};
  in.floatingWindowEnabled = true;
  area.setContextMenu(TrayMenuBuilder::build(in));
  QMenu* menu = area.menu();
  ASSERT_NE(menu, nullptr);
  EXPECT_EQ(menu->actions().size(), 15);
  QAction* node = menu->findChild<QAction*>(QStringLiteral("select_node:1"));
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(node->text(), QStringLiteral("A && B C"));
  EXPECT_TRUE(node->isChecked());
  QAction* floating = menu->findChild<QAction*>(QStringLiteral("floating_window"));
  ASSERT_NE(floating, nullptr);
  EXPECT_TRUE(floating->isCheckable() && floating->isChecked());
  EXPECT_FALSE(menu->findChild<QAction*>(QStringLiteral("header"))->isEnabled());
  node->trigger();
  menu->findChild<QAction*>(QStringLiteral("quit"))->trigger();
  EXPECT_EQ(recorder.chosen, (QStringList{"select_node:1", "quit"}));

  // A rebuild while the menu is open keeps the open menu until it closes.
  area.popUpContextMenu();
  ASSERT_TRUE(menu->isVisible());
  QPointer<QMenu> open = menu;
  area.setContextMenu(TrayMenuBuilder::build(in));
  test::drainEvents();
  ASSERT_FALSE(open.isNull());
  open->findChild<QAction*>(QStringLiteral("show_window"))->trigger();
  EXPECT_EQ(recorder.chosen.last(), QStringLiteral("show_window")) << "the open menu still answers";
  open->hide();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_TRUE(open.isNull());
  EXPECT_NE(area.menu(), nullptr);
  area.removeListener(&recorder);
  area.destroy();
}

Node trayLookNode(std::int64_t id, const QString& name, const char* country, int latency) {
  Node n = trayServiceNode(id, name, latency);
  n.country = QString::fromLatin1(country);
  return n;
}

// On a StatusNotifierItem host the icon carries the menu: its actions reach
// the listeners, the host's request to show it does too, and every rebuild
// hands the icon the new menu. Elsewhere the icon carries none, since the
// service pops its menu up itself.
TEST(QtNotificationAreaTest, TheIconCarriesTheMenuOnlyWhereTheHostShowsIt) {
  struct Recorder final : NotificationAreaListener {
    QStringList chosen;
    int aboutToShow = 0;
    void onTrayIconMouseDown() override {}
    void onTrayIconMouseUp() override {}
    void onTrayIconRightMouseDown() override {}
    void onTrayIconRightMouseUp() override {}
    void onTrayMenuItemClick(const TrayMenuItem& item) override { chosen << item.key.value_or(QString()); }
    void onTrayMenuAboutToShow() override { ++aboutToShow; }
  };
  AppI18n::setActiveLanguage(QStringLiteral("en"));
  TrayMenuInputs in;
  in.manualNodes = {{QStringLiteral("select_node:1"), QStringLiteral("Tokyo"), false}};
  for (const bool hostShowsMenu : {false, true}) {
    SCOPED_TRACE(hostShowsMenu ? "StatusNotifierItem host" : "the service pops up");
    Recorder recorder;
    QtNotificationArea area(nullptr, hostShowsMenu);
    area.addListener(&recorder);
    area.setIcon(QString());
    area.setContextMenu(TrayMenuBuilder::build(in));
    ASSERT_NE(area.icon(), nullptr);
    QMenu* carried = area.icon()->contextMenu();
    if (!hostShowsMenu) {
      EXPECT_EQ(carried, nullptr);
      area.destroy();
      continue;
    }
    ASSERT_EQ(carried, area.menu());
    emit carried->aboutToShow();
    EXPECT_EQ(recorder.aboutToShow, 1);
    carried->findChild<QAction*>(QStringLiteral("select_node:1"))->trigger();
    carried->findChild<QAction*>(QStringLiteral("quit"))->trigger();
    EXPECT_EQ(recorder.chosen, (QStringList{"select_node:1", "quit"}));
    area.setContextMenu(TrayMenuBuilder::build(in));
    test::drainEvents();
    EXPECT_EQ(area.icon()->contextMenu(), area.menu());
    EXPECT_NE(area.icon()->contextMenu(), nullptr);
    area.removeListener(&recorder);
    area.destroy();
  }
}

// The menu on screen, with one submenu open beside it.
QImage trayMenuPicture(QtNotificationArea& area, const QString& submenuKey) {
  QMenu* menu = area.menu();
  menu->popup(QPoint(10, 10));
  QImage picture(900, 640, QImage::Format_ARGB32_Premultiplied);
  picture.fill(QColor(0x1E, 0x23, 0x2E));
  QPainter painter(&picture);
  painter.drawPixmap(10, 10, menu->grab());
  if (QMenu* sub = menu->findChild<QMenu*>(submenuKey)) {
    QAction* action = sub->menuAction();
    menu->setActiveAction(action);
    sub->popup(QPoint(20 + menu->width(), 10 + menu->actionGeometry(action).top()));
    painter.drawPixmap(14 + menu->width(), 10 + menu->actionGeometry(action).top(), sub->grab());
    sub->hide();
  }
  menu->hide();
  return picture;
}

TEST(TrayMenuLook, Screenshots) {
  const QString folder = test::binDir() + QStringLiteral("/../screenshots");
  QDir().mkpath(folder);
  TrayChoiceSources lists;
  lists.nodes = {trayLookNode(1, QStringLiteral("Tokyo & Osaka"), "JP", 42),
                 trayLookNode(2, QStringLiteral("Frankfurt"), "DE", 88),
                 trayLookNode(3, QStringLiteral("Hong Kong 01"), "HK", 35),
                 trayLookNode(4, QStringLiteral("Singapore"), "", 120)};
  NodeSubscription full;
  full.id = 1;
  full.name = QStringLiteral("Work");
  full.nodeIds = {3, 4};
  NodeSubscription empty;
  empty.id = 2;
  empty.name = QStringLiteral("Spare");
  empty.nodeIds = {99};
  lists.subscriptions = {full, empty};
  NodeGroup group;
  group.id = 7;
  group.name = QStringLiteral("Fastest of all");
  lists.nodeGroups = {group};
  lists.policies = {{1, QStringLiteral("Smart"), QStringLiteral("\U0001F9E0")},
                    {2, QStringLiteral("Global"), QStringLiteral("\U0001F30D")}};
  lists.activePolicyId = 1;
  lists.currentNodeId = 1;
  for (const char* language : {"en", "zh", "ar"}) {
    AppI18n::setActiveLanguage(QString::fromLatin1(language));
    qApp->setLayoutDirection(QString::fromLatin1(language) == QLatin1String("ar") ? Qt::RightToLeft
                                                                                  : Qt::LeftToRight);
    for (const bool connected : {false, true}) {
      TrayMenuChoices choices = deriveTrayMenuChoices(lists);
      TrayMenuInputs in;
      in.status = connected ? MihomoStatus::connected : MihomoStatus::disconnected;
      in.connectedText = connected ? QStringLiteral("01:02:03") : QStringLiteral("\u2014");
      in.exitName = connected ? group.name : lists.nodes[0].name;
      in.manualNodes = choices.manualNodes;
      in.subscriptions = choices.subscriptions;
      in.nodeGroups = choices.nodeGroups;
      in.policies = choices.policies;
      if (connected) {
        TrayChoiceSources grouped = lists;
        grouped.currentNodeGroupId = 7;
        in.nodeGroups = deriveTrayMenuChoices(grouped).nodeGroups;
      }
      in.systemProxyEnabled = true;
      in.tunnelModeText = displayText(TunnelMode::systemProxy);
      QtNotificationArea area;
      area.setContextMenu(TrayMenuBuilder::build(in));
      const QImage picture =
          trayMenuPicture(area, connected ? QStringLiteral("open_policy") : QStringLiteral("open_nodes"));
      EXPECT_TRUE(picture.save(
          folder + QStringLiteral("/tray_menu_%1_%2.png")
                       .arg(connected ? QStringLiteral("connected") : QStringLiteral("disconnected"),
                            QString::fromLatin1(language))));
      area.destroy();
    }
  }
  qApp->setLayoutDirection(Qt::LeftToRight);
}

}  // namespace
}  // namespace zelk
