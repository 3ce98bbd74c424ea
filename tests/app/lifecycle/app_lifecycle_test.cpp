#include <gtest/gtest.h>

#include "app/lifecycle/app_lifecycle.h"
#include "app/placeholders/placeholders.h"
#include "app/providers/app_providers.h"
#include "app/shell/router.h"
#include "ui/window/main_window.h"
#include "core/base/fake_clock.h"
#include "core/diagnostics/connection_log.h"
#include "core/storage/box_store.h"
#include "core/storage/storage_providers.h"
#include "features/deployment/services/deployment_service.h"
#include "features/network_sharing/network_sharing_providers.h"
#include "features/traffic/services/traffic_usage_store.h"
#include "tests/support/fake_services.h"
#include "tests/support/fake_window.h"
#include "tests/support/task_runner.h"
#include "tests/support/test_env.h"

namespace zelk {
namespace {

using namespace app;

class FakeTray final : public TrayService {
 public:
  bool ready = false;
  ClickHandler handler;
  int refreshes = 0;
  bool disposed = false;
  std::optional<SharedResult<>> pendingInit;
  void setClickHandler(ClickHandler h) override { handler = std::move(h); }
  SharedResult<> init() override { return pendingInit.value_or(SharedResult<>::completed()); }
  bool isReady() const override { return ready; }
  SharedResult<> refresh() override {
    ++refreshes;
    return SharedResult<>::completed();
  }
  SharedResult<> dispose() override {
    disposed = true;
    return SharedResult<>::completed();
  }
};

class FakeCore final : public CoreSupervisor {
 public:
  MihomoStatus state = MihomoStatus::disconnected;
  std::function<SharedResult<>()> onStop;
  bool* destroyedFlag = nullptr;
  ~FakeCore() override {
    if (destroyedFlag != nullptr) *destroyedFlag = true;
  }
  MihomoStatus status() const override { return state; }
  SharedResult<> stop() override { return onStop ? onStop() : SharedResult<>::completed(); }
};

class FakeController final : public DesktopConnectionController {
 public:
  QStringList calls;
  bool failing = false;
  SharedResult<> record(const QString& call) {
    calls << call;
    if (failing) return SharedResult<>::failed(std::make_exception_ptr(std::runtime_error("core failed")));
    return SharedResult<>::completed();
  }
  SharedResult<> connect() override { return record("connect"); }
  SharedResult<> disconnect() override { return record("disconnect"); }
  SharedResult<> selectNode(const OutletEntry& e) override {
    return record(QStringLiteral("node %1").arg(e.id));
  }
  SharedResult<> selectNodeGroup(const OutletEntry& e) override {
    return record(QStringLiteral("group %1").arg(e.id));
  }
  SharedResult<> selectPolicy(const OutletEntry& e) override {
    return record(QStringLiteral("policy %1").arg(e.id));
  }
  SharedResult<> setSystemProxyEnabled(bool on) override {
    return record(QStringLiteral("system proxy %1").arg(on));
  }
  SharedResult<> setKillSwitchEnabled(bool on) override {
    return record(QStringLiteral("kill switch %1").arg(on));
  }
};

// Records into the test's own variable: the shut-down disposes the store.
class FakeResumeStore final : public ConnectionResumeStore {
 public:
  explicit FakeResumeStore(std::optional<bool>* pinned) : pinned(pinned) {}
  std::optional<bool>* pinned;
  bool failing = false;
  SharedResult<> preserveForInstallerShutdown(bool connected) override {
    *pinned = connected;
    if (failing) return SharedResult<>::failed(std::make_exception_ptr(std::runtime_error("disk full")));
    return SharedResult<>::completed();
  }
  SharedResult<> idle() override { return SharedResult<>::completed(); }
  SharedResult<> recordConnection(bool) override { return SharedResult<>::completed(); }
  SharedResult<> prepareUpdate(bool, const QString&) override { return SharedResult<>::completed(); }
  SharedResult<> cancelUpdate() override { return SharedResult<>::completed(); }
  SharedResult<std::optional<bool>> takeUpdateResume(bool, bool) override {
    return SharedResult<std::optional<bool>>::completed(std::nullopt);
  }
  SharedResult<> pendingWrites() override { return idle(); }
};

class LifecycleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    window.calls.clear();
    window.hang.clear();
    window.fail.clear();
    window.destroyed = false;
    window.skipTaskbar = false;
    window.minimized = false;
    installMainWindowEnvironment({&window, &displays, &clock, nullptr});
    BoxStore::instance().setFolder(test::sandboxRoot() + "/Documents");
    test::await([]() -> QCoro::Task<> {
      auto opening = BoxStore::instance().open("settings");
      co_await opening;
    }());
    services = std::make_shared<ServiceContainer>();
    registerDeploymentProvider(*services);
    registerNetworkSharingServices(*services, clock, nullptr);
    registerConnectionProviders(*services, clock);
    tray = &static_cast<FakeTray&>(services->set<TrayService>(std::make_unique<FakeTray>()));
    auto coreMade = std::make_unique<FakeCore>();
    core = coreMade.get();
    services->set<CoreSupervisor>(std::move(coreMade));
    controller = &static_cast<FakeController&>(
        services->set<DesktopConnectionController>(std::make_unique<FakeController>()));
    resume = &static_cast<FakeResumeStore&>(
        services->set<ConnectionResumeStore>(std::make_unique<FakeResumeStore>(&pinned)));
    proxy = &static_cast<test::FakeSystemProxy&>(
        services->set<SystemProxy>(std::make_unique<test::FakeSystemProxy>()));
    auto nodeList = std::make_unique<test::FakeList<NodesState>>();
    nodeList->entries = {{7, "Tokyo"}, {12, "Paris"}};
    services->set<NodesState>(std::move(nodeList));
    services->set<NodeGroupsState>(std::make_unique<test::FakeList<NodeGroupsState>>());
    auto policyList = std::make_unique<test::FakeList<PolicyListState>>();
    policyList->entries = {{3, "Global"}};
    services->set<PolicyListState>(std::move(policyList));
    window.preventClose = true;
    window.visible = true;
    lifecycle = std::make_unique<AppLifecycle>(services, window, clock);
  }
  void TearDown() override { installMainWindowEnvironment({}); }

  void setCloseToTray(bool on) { test::settle(appStorageProvider(*services).setCloseToTray(on)); }
  static QStringList shutdownStarts() {
    QStringList steps;
    for (const QString& line : ConnectionLog::instance().entries()) {
      if (line.contains("[shutdown]") && line.endsWith(" started")) {
        steps << line.section("[shutdown] ", 1).chopped(QStringLiteral(" started").size());
      }
    }
    return steps;
  }

  FakeClock clock;
  test::FakeWindowFacility window;
  test::FakeDisplayList displays;
  std::shared_ptr<ServiceContainer> services;
  FakeTray* tray = nullptr;
  FakeCore* core = nullptr;
  FakeController* controller = nullptr;
  FakeResumeStore* resume = nullptr;
  std::optional<bool> pinned;
  test::FakeSystemProxy* proxy = nullptr;
  std::unique_ptr<AppLifecycle> lifecycle;
};

TEST_F(LifecycleTest, TheShutdownEndsEverythingInOrderAndDestroysTheWindowLast) {
  ASSERT_TRUE(test::settle(lifecycle->_shutdown()));
  EXPECT_EQ(shutdownStarts(),
            (QStringList{"hide window", "proxy core", "network sharing", "system proxy", "tray",
                         "connection state", "providers", "local storage", "destroy window"}));
  EXPECT_TRUE(services->isDisposed());
  EXPECT_FALSE(BoxStore::instance().isOpen("settings"));
  EXPECT_FALSE(window.visible);
  EXPECT_TRUE(window.destroyed);
  EXPECT_FALSE(window.preventClose);
  EXPECT_EQ(window.calls.last(), QStringLiteral("destroy"));
}

// At the session's end the process may be cut off at any moment: the
// desktop's proxy goes back first, also when a quit is already under way
// and stuck in a slow step; the rest keeps its order.
TEST_F(LifecycleTest, AtTheSessionsEndTheDesktopsProxyIsGivenBackFirst) {
  int restores = 0;  // the shut-down disposes the proxy
  proxy->onDisable = [&restores] {
    ++restores;
    return SharedResult<>::completed();
  };
  ASSERT_TRUE(test::settle(lifecycle->shutdownForSessionEnd()));
  EXPECT_EQ(shutdownStarts(),
            (QStringList{"system proxy", "hide window", "proxy core", "network sharing", "tray",
                         "connection state", "providers", "local storage", "destroy window"}));
  EXPECT_EQ(restores, 1);
  EXPECT_TRUE(window.destroyed);
}

TEST_F(LifecycleTest, ASessionEndDuringASlowQuitGivesTheDesktopsProxyBackAtOnce) {
  int restores = 0;
  proxy->onDisable = [&restores] {
    ++restores;
    return SharedResult<>::completed();
  };
  SharedResult<> stop;
  core->onStop = [stop] { return stop; };
  SharedResult<> quit = lifecycle->_shutdown();
  test::drainEvents();
  ASSERT_EQ(shutdownStarts().last(), QStringLiteral("proxy core"));
  SharedResult<> ending = lifecycle->shutdownForSessionEnd();
  EXPECT_TRUE(ending == quit);
  EXPECT_EQ(restores, 1) << "the proxy waited for the core";
  stop.complete();
  ASSERT_TRUE(test::settle(quit));
  EXPECT_EQ(restores, 1);
  EXPECT_TRUE(window.destroyed);
}

TEST_F(LifecycleTest, TheShutdownWritesPendingTrafficUsageBeforeTheBoxCloses) {
  auto& store = services->set<TrafficUsageStore>(
      std::make_unique<TrafficUsageStore>(appStorageProvider(*services), clock));
  const nlohmann::ordered_json reading{
      {"zelkTraffic",
       {{"version", 1}, {"session", "s"}, {"outbounds", {{"DIRECT", {{"upload", 5}, {"download", 7}}}}}}}};
  EXPECT_TRUE(test::await(store.recordSnapshot(reading, {})));
  EXPECT_FALSE(appStorageProvider(*services).box().get(TrafficUsageStore::kStorageKey).has_value());
  ASSERT_TRUE(test::settle(lifecycle->_shutdown()));
  ASSERT_FALSE(BoxStore::instance().isOpen("settings"));

  const std::shared_ptr<Box> reopened = test::await([]() -> QCoro::Task<std::shared_ptr<Box>> {
    SharedResult<std::shared_ptr<Box>> opening = BoxStore::instance().open("settings");
    std::shared_ptr<Box> box = co_await opening;
    co_return box;
  }());
  const std::optional<BoxValue> written = reopened->get(TrafficUsageStore::kStorageKey);
  ASSERT_TRUE(written.has_value());
  EXPECT_EQ(written->toJson()["totalDirect"], 12);
  test::settle(reopened->close());
}

TEST_F(LifecycleTest, AFailingStepIsSkippedAndTheLaterStepsStillRun) {
  proxy->onDisable = [] {
    return SharedResult<>::failed(std::make_exception_ptr(std::runtime_error("cannot restore")));
  };
  window.fail.insert("setPreventClose");
  ASSERT_TRUE(test::settle(lifecycle->_shutdown()));
  EXPECT_TRUE(window.destroyed) << "the window goes also when turning prevent-close off failed";
  EXPECT_FALSE(BoxStore::instance().isOpen("settings"));
  bool proxyWarned = false;
  bool destroyWarned = false;
  for (const QString& line : ConnectionLog::instance().entries()) {
    proxyWarned |= line.contains("[WARNING] [shutdown] system proxy failed: cannot restore");
    destroyWarned |= line.contains("[WARNING] [shutdown] destroy window failed: window call failed");
  }
  EXPECT_TRUE(proxyWarned);
  EXPECT_TRUE(destroyWarned);
}

TEST_F(LifecycleTest, AHungCoreStopKeepsItsServiceAliveUntilItEnds) {
  SharedResult<> stop;
  bool coreDestroyed = false;
  core->destroyedFlag = &coreDestroyed;
  core->onStop = [stop] { return stop; };
  SharedResult<> run = lifecycle->_shutdown();
  test::drainEvents();
  clock.advance(DesktopShutdown::kStepCeiling);
  ASSERT_TRUE(test::settle(run));
  EXPECT_TRUE(window.destroyed) << "a hung step leaves no hidden program behind";
  EXPECT_TRUE(services->isDisposed());
  EXPECT_FALSE(coreDestroyed) << "the container must not dispose what the hung step still uses";
  stop.complete();
  EXPECT_TRUE(coreDestroyed);
}

TEST_F(LifecycleTest, ATrayInitializationThatOutlivesItsContainerTouchesNoService) {
  SharedResult<> hung;
  tray->pendingInit = hung;
  SharedResult<> init = lifecycle->init();
  test::drainEvents();
  ASSERT_TRUE(test::settle(lifecycle->_shutdown()));
  EXPECT_FALSE(init.isDone());
  hung.complete();
  ASSERT_TRUE(test::settle(init));
  EXPECT_FALSE(init.isFailed());
  for (const QString& line : ConnectionLog::instance().entries()) {
    EXPECT_FALSE(line.contains("Tray initialization failed")) << line.toStdString();
  }
}

struct CloseCase {
  const char* name;
  bool closeToTray;
  bool trayReady;
  bool hides;
};

TEST_F(LifecycleTest, ClosingHidesToTheTrayOnlyWhenWantedAndPossible) {
  const CloseCase cases[] = {
      {"tray wanted and ready: hide", true, true, true},
      {"tray wanted but failed: quit", true, false, false},
      {"tray not wanted: quit", false, true, false},
  };
  for (const CloseCase& c : cases) {
    SetUp();
    setCloseToTray(c.closeToTray);
    tray->ready = c.trayReady;
    window.close();
    test::drainEvents();
    EXPECT_EQ(lifecycle->isShuttingDown(), !c.hides) << c.name;
    EXPECT_FALSE(window.visible) << c.name;
    if (!c.hides) {
      test::settle(lifecycle->exitSequence().run());
      EXPECT_TRUE(window.destroyed) << c.name;
      // A close while shutting down is ignored.
      const int before = int(window.calls.size());
      lifecycle->onWindowClose();
      test::drainEvents();
      EXPECT_EQ(window.calls.size(), before) << c.name;
    }
    TearDown();
  }
}

TEST_F(LifecycleTest, AnUpdateShutdownPinsTheConnectedStateAndRunsOnce) {
  core->state = MihomoStatus::recovering;
  SharedResult<> first = lifecycle->_shutdownForUpdate();
  SharedResult<> second = lifecycle->_shutdownForUpdate();
  ASSERT_TRUE(test::settle(first));
  ASSERT_TRUE(test::settle(second));
  EXPECT_EQ(pinned, std::optional<bool>(true));
  EXPECT_FALSE(first.isFailed());
  EXPECT_EQ(shutdownStarts().count("proxy core"), 1);
}

TEST_F(LifecycleTest, AFailedPinStillShutsDownAndIsReportedAfterwards) {
  resume->failing = true;
  SharedResult<> run = lifecycle->_shutdownForUpdate();
  ASSERT_TRUE(test::settle(run));
  EXPECT_TRUE(run.isFailed());
  EXPECT_EQ(pinned, std::optional<bool>(false));
  EXPECT_TRUE(window.destroyed);
}

struct TrayCase {
  const char* name;
  const char* key;
  QStringList controllerCalls;
  const char* location;
  bool shown;
};

TEST_F(LifecycleTest, TrayKeysSelectNavigateOrQuit) {
  const TrayCase cases[] = {
      {"a node that exists", "select_node:12", {"node 12"}, "/home", false},
      {"a node that does not exist", "select_node:99", {}, "/home", false},
      {"an id that is not a number", "select_node:abc", {}, "/home", false},
      {"an id with a sign", "select_node:+12", {}, "/home", false},
      {"a policy", "select_policy:3", {"policy 3"}, "/home", false},
      {"a group of an empty list", "select_node_group:1", {}, "/home", false},
      {"connect shows the dashboard", "connect", {"connect"}, "/home", true},
      {"open the nodes page", "open_nodes", {}, "/nodes", true},
      {"open the process rules", "open_process_rules", {}, "/process-rules", true},
      {"the system proxy switch turns it off", "system_proxy", {"system proxy 0"}, "/home", false},
      {"a header entry", "current_node", {}, "/home", false},
  };
  for (const TrayCase& c : cases) {
    SetUp();
    window.visible = false;
    lifecycle->_handleTrayClick(QString::fromLatin1(c.key));
    test::drainEvents();
    EXPECT_EQ(controller->calls, c.controllerCalls) << c.name;
    EXPECT_EQ(routerProvider(*services).location().path, QString::fromLatin1(c.location)) << c.name;
    EXPECT_EQ(window.visible, c.shown) << c.name;
    TearDown();
  }
}

TEST_F(LifecycleTest, AFailingTrayActionShowsTheDashboardUnlessShuttingDown) {
  controller->failing = true;
  routerProvider(*services).go("/traffic");
  window.visible = false;
  lifecycle->_handleTrayClick("select_node:7");
  test::drainEvents();
  EXPECT_TRUE(window.visible);
  EXPECT_EQ(routerProvider(*services).location().path, QStringLiteral("/home"));

  // Quitting: clicks are ignored from then on.
  lifecycle->_handleTrayClick("quit");
  test::drainEvents();
  EXPECT_TRUE(lifecycle->isShuttingDown());
  lifecycle->_handleTrayClick("show_window");
  test::drainEvents();
  EXPECT_FALSE(window.visible);
}

}  // namespace
}  // namespace zelk
