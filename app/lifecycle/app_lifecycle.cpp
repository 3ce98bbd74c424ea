#include "app/lifecycle/app_lifecycle.h"

#include <QPointer>

#include "ui/services/neighbour_services.h"
#include "app/shell/router.h"
#include "app/startup/startup_task.h"
#include "ui/window/main_window.h"
#include "core/diagnostics/connection_log.h"
#include "core/mihomo/mihomo_providers.h"
#include "core/storage/box_store.h"
#include "core/storage/storage_providers.h"
#include "features/tray/tray_menu_key.h"
#include "platform/system_proxy.h"

namespace zelk {

using namespace app;

namespace {

template <typename T>
std::type_index held() {
  return typeid(T);
}

constexpr char kSystemProxyStep[] = "system proxy";

}  // namespace

AppLifecycle::AppLifecycle(std::shared_ptr<ServiceContainer> services, WindowFacility& window, Clock& clock,
                           QObject* parent)
    : QObject(parent), m_services(std::move(services)), m_window(&window), m_clock(&clock) {
  connect(&window, &WindowFacility::closeRequested, this, &AppLifecycle::onWindowClose);
}

// --- tray initialization ---

SharedResult<> AppLifecycle::init() { return SharedResult<>::run(initTask(QPointer<AppLifecycle>(this))); }

QCoro::Task<> AppLifecycle::initTask(QPointer<AppLifecycle> self) {
  std::shared_ptr<ServiceContainer> services = self->m_services;
  Clock& clock = *self->m_clock;
  // A step that timed out keeps running: every continuation checks that the
  // container still stands before it touches a service.
  const std::shared_ptr<const bool> alive = services->liveness();
  services->get<NetworkPowerHolder>();
  auto trafficRecorder = runDesktopStartupTask<void>(
      QStringLiteral("traffic recorder"),
      [services, alive] {
        if (*alive) services->get<TrafficRecorder>();
        return SharedResult<>::completed();
      },
      kDefaultStepTimeout, clock);
  co_await trafficRecorder;
  if (!*alive) co_return;
  auto networkSharing = runDesktopStartupTask<void>(
      QStringLiteral("network sharing"),
      [services, alive] {
        if (*alive) services->get<NetworkSharingService>();
        return SharedResult<>::completed();
      },
      kDefaultStepTimeout, clock);
  co_await networkSharing;
  if (!*alive || self.isNull()) co_return;
  try {
    TrayService& tray = services->get<TrayService>();
    tray.setClickHandler([self](const QString& key) {
      if (!self.isNull()) self->_handleTrayClick(key);
    });
    auto initializingTray = tray.init();
    co_await initializingTray;
    if (!*alive) co_return;
    services->get<TrayAutoRefresh>();
  } catch (...) {
    ConnectionLog::instance().record(
        LogLevel::Warning, QStringLiteral("startup"),
        QStringLiteral("Tray initialization failed: ") + startupErrorText(std::current_exception()));
  }
}

// --- closing the window ---

void AppLifecycle::onWindowClose() {
  if (m_shuttingDown) return;
  SharedResult<>::run(closeDecision(QPointer<AppLifecycle>(this)));
}

QCoro::Task<> AppLifecycle::closeDecision(QPointer<AppLifecycle> self) {
  if (self.isNull() || !self->alive()) co_return;
  bool toTray = false;
  try {
    toTray =
        appStorageProvider(*self->m_services).closeToTray() && self->m_services->get<TrayService>().isReady();
  } catch (...) {
    toTray = false;
  }
  if (toTray) {
    auto hidingMainWindowToTray = hideMainWindowToTray();
    co_await hidingMainWindowToTray;
  } else {
    auto _shutdownStep = self->_shutdown();
    co_await _shutdownStep;
  }
}

// --- shut-down ---

SharedResult<> AppLifecycle::_shutdown() {
  if (m_shutdownRun) return *m_shutdownRun;
  m_shuttingDown = true;
  m_shutdownRun = SharedResult<>::run(shutdownTask(QPointer<AppLifecycle>(this)));
  return *m_shutdownRun;
}

QCoro::Task<> AppLifecycle::shutdownTask(QPointer<AppLifecycle> self) {
  try {
    if (self->alive()) self->m_services->get<FloatingWindowController>().shutdown();
  } catch (...) {
    // The floating window finishes on its own; nothing waits for it.
  }
  auto exiting = self->exitSequence().run();
  co_await exiting;
}

SharedResult<> AppLifecycle::shutdownForSessionEnd() {
  // Also when a quit is already under way: its steps may take seconds each.
  if (alive()) exitSequence().runAhead(QLatin1String(kSystemProxyStep));
  return _shutdown();
}

SharedResult<> AppLifecycle::_shutdownForUpdate() {
  return SharedResult<>::run(shutdownForUpdateTask(QPointer<AppLifecycle>(this)));
}

QCoro::Task<> AppLifecycle::shutdownForUpdateTask(QPointer<AppLifecycle> self) {
  if (self->m_shuttingDown) {
    auto exitingAgain = self->exitSequence().run();
    co_await exitingAgain;
    co_return;
  }
  self->m_shuttingDown = true;
  std::exception_ptr preserveError;
  try {
    const MihomoStatus status = self->m_services->get<CoreSupervisor>().status();
    const bool connected = status == MihomoStatus::connected || status == MihomoStatus::recovering;
    auto preservingResume = self->m_services->get<ConnectionResumeStore>().preserveForInstallerShutdown(connected);
    co_await preservingResume;
  } catch (...) {
    preserveError = std::current_exception();
  }
  if (self.isNull()) co_return;
  auto _shutdownStep = self->_shutdown();
  co_await _shutdownStep;
  if (preserveError) std::rethrow_exception(preserveError);
}

DesktopShutdown& AppLifecycle::exitSequence() {
  if (m_exit) return *m_exit;
  std::shared_ptr<ServiceContainer> services = m_services;
  WindowFacility* window = m_window;
  // Services are looked up as the step runs: one not made yet is made just to be ended.
  const auto step = [services](const char* name, std::vector<std::type_index> holds, auto action) {
    return DesktopShutdown::Step{QString::fromLatin1(name),
                                 [services, action]() -> SharedResult<> {
                                   try {
                                     return action(*services);
                                   } catch (...) {
                                     return SharedResult<>::failed(std::current_exception());
                                   }
                                 },
                                 std::move(holds)};
  };
  QList<DesktopShutdown::Step> steps = {
      step("proxy core", {held<CoreSupervisor>(), mihomoBridgeEntry()},
           [](ServiceContainer& c) { return c.get<CoreSupervisor>().stop(); }),
      step("network sharing", {held<NetworkSharingService>()},
           [](ServiceContainer& c) { return c.get<NetworkSharingService>().shutdown(); }),
      step(kSystemProxyStep, {held<SystemProxy>()},
           [](ServiceContainer& c) { return c.get<SystemProxy>().disable(); }),
      step("tray", {held<TrayService>()}, [](ServiceContainer& c) { return c.get<TrayService>().dispose(); }),
      step("connection state", {held<ConnectionResumeStore>()},
           [](ServiceContainer& c) { return c.get<ConnectionResumeStore>().idle(); }),
      DesktopShutdown::Step{QStringLiteral("providers"), [this] { return disposeProviders(); }, {}},
      DesktopShutdown::Step{
          QStringLiteral("local storage"), [] { return BoxStore::instance().closeAll(); }, {}},
  };
  DesktopShutdown::Step hide{
      QStringLiteral("hide window"), [] { return mainWindowVisibility().beginShutdown(); }, {}};
  DesktopShutdown::Step destroy{QStringLiteral("destroy window"),
                                [window]() {
                                  return SharedResult<>::run([](WindowFacility* w) -> QCoro::Task<> {
                                    std::exception_ptr error;
                                    try {
                                      auto settingPreventClose = w->setPreventClose(false);
                                      co_await settingPreventClose;
                                    } catch (...) {
                                      error = std::current_exception();
                                    }
                                    // The window goes also when the first call failed.
                                    auto destroyStep = w->destroy();
                                    co_await destroyStep;
                                    if (error) std::rethrow_exception(error);
                                  }(window));
                                },
                                {}};
  m_exit = std::make_unique<DesktopShutdown>(std::move(hide), std::move(steps), std::move(destroy), *m_clock);
  return *m_exit;
}

SharedResult<> AppLifecycle::disposeProviders() {
  // A step that passed its ceiling may still be using its services: they
  // leave the container now and are disposed when that step ends (or never,
  // when the process ends first).
  if (m_exit) {
    for (const DesktopShutdown::Unfinished& step : m_exit->unfinished()) {
      for (const std::type_index& type : step.holds) {
        std::function<void()> dispose = m_services->release(type);
        if (dispose) step.result.onDone(dispose);
      }
    }
  }
  m_services->dispose();
  return SharedResult<>::completed();
}

// --- tray clicks ---

void AppLifecycle::_handleTrayClick(const QString& key) {
  if (m_shuttingDown) return;
  SharedResult<>::run(trayAction(QPointer<AppLifecycle>(this), key));
}

QCoro::Task<> AppLifecycle::trayAction(QPointer<AppLifecycle> self, QString key) {
  if (self.isNull() || !self->alive()) co_return;
  std::shared_ptr<ServiceContainer> services = self->m_services;
  const std::shared_ptr<const bool> alive = services->liveness();
  QPointer<Router> router = &routerProvider(*services);

  const auto selectFrom = [](OutletListState& list,
                             std::int64_t id) -> QCoro::Task<std::optional<OutletEntry>> {
    auto loadedStep = list.loaded();
    const QList<OutletEntry> entries = co_await loadedStep;
    for (const OutletEntry& entry : entries) {
      if (entry.id == id) co_return entry;
    }
    co_return std::nullopt;
  };

  // The guarded actions: a failure shows the window on the dashboard, which
  // shows the connection state; it is neither logged nor shown here.
  bool handled = true;
  bool failed = false;
  try {
    if (const auto id = TrayMenuKey::selectedNodeId(key)) {
      auto selectingFromServices = selectFrom(services->get<NodesState>(), *id);
      const auto node = co_await selectingFromServices;
      if (node && *alive) {
        auto selectingNode = services->get<DesktopConnectionController>().selectNode(*node);
        co_await selectingNode;
      }
    } else if (const auto groupId = TrayMenuKey::selectedNodeGroupId(key)) {
      auto selectingFromServices2 = selectFrom(services->get<NodeGroupsState>(), *groupId);
      const auto group = co_await selectingFromServices2;
      if (group && *alive) {
        auto selectingGroup = services->get<DesktopConnectionController>().selectNodeGroup(*group);
        co_await selectingGroup;
      }
    } else if (const auto policyId = TrayMenuKey::selectedPolicyId(key)) {
      auto selectingFromServices3 = selectFrom(services->get<PolicyListState>(), *policyId);
      const auto policy = co_await selectingFromServices3;
      if (policy && *alive) {
        auto selectingPolicy = services->get<DesktopConnectionController>().selectPolicy(*policy);
        co_await selectingPolicy;
      }
    } else if (key == QStringLiteral("connect") || key == QStringLiteral("disconnect")) {
      auto showingMainWindowFromTray = showMainWindowFromTray();
      co_await showingMainWindowFromTray;
      if (*alive) {
        if (router) router->go(QStringLiteral("/home"));
        auto& controller = services->get<DesktopConnectionController>();
        SharedResult<> change =
            key == QStringLiteral("connect") ? controller.connect() : controller.disconnect();
        co_await change;
      }
    } else if (key == QStringLiteral("system_proxy")) {
      const bool enabled = appStorageProvider(*services).systemProxyEnabled();
      auto switchingSystemProxy = services->get<DesktopConnectionController>().setSystemProxyEnabled(!enabled);
      co_await switchingSystemProxy;
      if (*alive) {
        auto refreshingTray = services->get<TrayService>().refresh();
        co_await refreshingTray;
      }
    } else {
      handled = false;
    }
  } catch (...) {
    failed = true;
  }
  if (failed) {
    if (self.isNull() || self->m_shuttingDown || !*alive) co_return;
    try {
      auto showingMainWindowFromTray2 = showMainWindowFromTray();
      co_await showingMainWindowFromTray2;
    } catch (...) {
    }
    if (router && *alive) router->go(QStringLiteral("/home"));
    co_return;
  }
  if (handled) co_return;

  static const QMap<QString, QString> pages = {
      {QStringLiteral("open_nodes"), QStringLiteral("/nodes")},
      {QStringLiteral("open_policy"), QStringLiteral("/policy")},
      {QStringLiteral("open_process_rules"), QStringLiteral("/process-rules")}};
  if (key == QStringLiteral("show_window")) {
    showMainWindowFromTray();
  } else if (pages.contains(key)) {
    showMainWindowFromTray();
    if (router) router->go(pages.value(key));
  } else if (key == QStringLiteral("quit")) {
    self->_shutdown();
  }
}

}  // namespace zelk
