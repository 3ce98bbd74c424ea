#include "app/providers/tray_providers.h"

#include <QCoreApplication>
#include <QDir>

#include "core/i18n/ui_language.h"
#include "ui/window/main_window.h"
#include "core/i18n/app_i18n.h"
#include "core/mihomo/mihomo_providers.h"
#include "core/storage/app_storage.h"
#include "core/storage/storage_providers.h"
#include "features/connect/connect_providers.h"
#include "features/nodes/state/nodes_providers.h"
#include "features/policy/state/policy_services.h"
#include "features/tray/qt_notification_area.h"

namespace zelk {

namespace {

TrayChoiceSources trayChoicesFrom(ServiceContainer& c) {
  TrayChoiceSources s;
  NodesNotifier& nodes = nodesProvider(c);
  NodeGroupsNotifier& groups = nodeGroupsProvider(c);
  PolicyProviders& policies = c.get<PolicyServices>().providers();
  s.nodes = nodes.list();
  s.subscriptions = subscriptionsProvider(c).subscriptions().value();
  if (groups.groups().value().hasData()) s.nodeGroups = groups.groups().value().value();
  for (const PolicyRef& policy : policies.list().current()) {
    if (policy) s.policies.push_back({policy->id, policy->name, policy->emoji});
  }
  s.currentNodeId = nodes.currentNodeId().value();
  s.currentNodeGroupId = groups.currentGroupId().value();
  if (const PolicyRef active = policies.activePolicy()) s.activePolicyId = active->id;
  return s;
}

}  // namespace

void registerTrayServices(ServiceContainer& services, Clock& clock, engine::BinaryMessenger* messenger) {
  services.registerFactory<app::FloatingWindowController>(
      [&clock, messenger](ServiceContainer& c) -> std::unique_ptr<app::FloatingWindowController> {
        AppStorage& storage = appStorageProvider(c);
        FloatingWindowSources sources;
        sources.storedEnabled = [&storage] { return storage.floatingWindowEnabled(); };
        sources.storeEnabled = [&storage](bool enabled) { return storage.setFloatingWindowEnabled(enabled); };
        sources.coreState = &mihomoStateProvider(c);
        TrafficHistoryNotifier& history = trafficHistoryProvider(c);
        sources.history = [&history] { return history.value(); };
        sources.showMainWindow = [] { return showMainWindowFromTray(); };
        sources.messenger = messenger;
        return std::make_unique<FloatingWindowController>(std::move(sources), clock);
      });
  services.registerFactory<app::TrayService>([&clock](
                                                 ServiceContainer& c) -> std::unique_ptr<app::TrayService> {
    TrayServiceSources sources;
    sources.dashboard = [&c] { return dashboardVmProvider(c).value(); };
    sources.connectedSince = [&c] { return mihomoStateProvider(c).value().connectedSince; };
    sources.systemProxyEnabled = [&c] { return appStorageProvider(c).systemProxyEnabled(); };
    sources.choices = [&c] { return trayChoicesFrom(c); };
    sources.floatingWindow = [&c]() -> FloatingWindowController& { return floatingWindowEnabledProvider(c); };
    sources.showMainWindow = [] { return showMainWindowFromTray(); };
    sources.executableFolder = QCoreApplication::applicationDirPath();
    sources.workingFolder = QDir::currentPath();
    auto* area = new QtNotificationArea();
    auto service = std::make_unique<TrayService>(std::move(sources), *area, clock);
    area->setParent(service.get());
    return service;
  });
  services.registerFactory<app::TrayAutoRefresh>(
      [](ServiceContainer& c) -> std::unique_ptr<app::TrayAutoRefresh> {
        return std::make_unique<TrayAutoRefreshListeners>(c);
      });
}

TrayService& trayServiceProvider(ServiceContainer& services) {
  return static_cast<TrayService&>(services.get<app::TrayService>());
}

FloatingWindowController& floatingWindowEnabledProvider(ServiceContainer& services) {
  return static_cast<FloatingWindowController&>(services.get<app::FloatingWindowController>());
}

TrayAutoRefreshListeners::TrayAutoRefreshListeners(ServiceContainer& services) {
  TrayService& tray = trayServiceProvider(services);
  QPointer<TrayService> guarded(&tray);
  const auto schedule = [guarded] {
    if (!guarded.isNull()) guarded->scheduleRefresh();
  };
  NodesNotifier& nodes = nodesProvider(services);
  NodeGroupsNotifier& groups = nodeGroupsProvider(services);
  PolicyProviders& policies = services.get<PolicyServices>().providers();
  connect(&floatingWindowEnabledProvider(services), &FloatingWindowController::stateChanged, this, schedule);
  connect(&mihomoStateProvider(services), &StateNotifier::changed, this, schedule);
  connect(&nodes.currentNodeId(), &StateNotifier::changed, this, schedule);
  connect(&groups.currentGroupId(), &StateNotifier::changed, this, schedule);
  connect(&policies.activePolicyId(), &StateNotifier::changed, this, schedule);
  connect(&nodes.nodes(), &StateNotifier::changed, this, schedule);
  connect(&groups.groups(), &StateNotifier::changed, this, schedule);
  connect(&policies.list().state(), &StateNotifier::changed, this, schedule);
  AppLanguageProvider& language = services.get<UiLanguage>().provider();
  const auto follow = [schedule](const QString& code) {
    AppI18n::setActiveLanguage(code);
    schedule();
  };
  connect(&language, &AppLanguageProvider::languageResolved, this, follow);
  follow(language.language());
}

}  // namespace zelk
