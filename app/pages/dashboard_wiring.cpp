#include "app/pages/dashboard_wiring.h"

#include <stdexcept>

#include <QClipboard>
#include <QGuiApplication>

#include "ui/widgets/notice_host.h"
#include "core/mihomo/mihomo_providers.h"
#include "core/storage/app_storage.h"
#include "core/storage/storage_providers.h"
#include "features/connect/connect_providers.h"
#include "app/providers/connection_controller_providers.h"
#include "features/connect/services/outside_hosts.h"
#include "features/connect/views/dashboard_screen.h"
#include "app/pages/outlet_world_map_wiring.h"
#include "features/connect/views/proxy_listener_controls.h"
#include "features/policy/state/policy_services.h"
#include "platform/system_proxy.h"

namespace zelk {

namespace {

// One run through a service made for it; the frame keeps the service alive.
QCoro::Task<SpeedTestResult> runSpeedTestService(int port, QString password, SpeedTestHosts hosts,
                                                 Clock* clock, SpeedTestService::OnProgress onProgress) {
  SpeedTestService service(port, std::move(password), SpeedTestService::endpoints(hosts), *clock);
  QCoro::Task<SpeedTestResult> task = service.run(std::move(onProgress));
  SpeedTestResult result = co_await std::move(task);
  co_return result;
}

}  // namespace

DashboardSources dashboardSourcesFrom(ServiceContainer& services, Clock& clock) {
  DesktopConnectionController& controller = desktopConnectionControllerProvider(services);
  ConnectionOutletState& outlet = connectionOutletStateProvider(services);
  AppStorage& storage = appStorageProvider(services);
  PolicyProviders& policies = services.get<PolicyServices>().providers();
  DashboardSources sources;
  sources.clock = &clock;
  sources.vm = &dashboardVmProvider(services);
  sources.history = &trafficHistoryProvider(services);
  sources.preflight = &outlet.nodeGroupPreflight();
  sources.progress = &outlet.subscriptionConnectionProgress();
  sources.lists = &connectionNodesProvider(services);
  sources.frontProxyNodeId = &outlet.currentFrontProxyNodeId();
  sources.currentNode = [&outlet] { return outlet.currentNode(); };
  sources.currentNodeGroup = [&outlet] { return outlet.currentNodeGroup(); };
  sources.currentSubscription = [&outlet] { return outlet.currentSubscription(); };
  sources.policies = [&policies]() -> std::optional<std::vector<Policy>> {
    if (!policies.list().value().hasData()) return std::nullopt;
    std::vector<Policy> list;
    for (const PolicyRef& policy : policies.list().current()) list.push_back(*policy);
    return list;
  };
  sources.activePolicy = [&policies]() -> std::optional<Policy> {
    const PolicyRef active = policies.activePolicy();
    if (!active) return std::nullopt;
    return *active;
  };
  sources.speedTestPort = [&outlet] { return outlet.speedTestProxyPort(); };
  Clock* runClock = &clock;
  // The listener takes the run's loopback password, as the map-source one does.
  const QString& loopbackPassword = sourceGeoPasswordProvider(services);
  sources.speedTest = [&storage, &loopbackPassword, runClock](int port,
                                                              SpeedTestService::OnProgress onProgress) {
    return runSpeedTestService(port, loopbackPassword, SpeedTestHosts::read(storage), runClock,
                               std::move(onProgress));
  };
  sources.speedTestGate = &services.get<SpeedTestGate>();
  sources.storedLocale = [&storage] { return storage.locale(); };
  sources.setLocale = [&storage](QString code) { return storage.setLocale(code); };
  DashboardOperations& ops = sources.operations;
  ops.connect = [&controller] { return controller.connect(); };
  ops.reconnect = [&controller] { return controller.reconnect(); };
  ops.disconnect = [&controller] { return controller.disconnect(); };
  ops.selectNode = [&controller](Node node) { return controller.selectNode(node); };
  ops.selectSubscription = [&controller](NodeSubscription s) { return controller.selectSubscription(s); };
  ops.selectNodeGroup = [&controller](NodeGroup group) { return controller.selectNodeGroup(group); };
  ops.setFrontProxy = [&controller](std::optional<Node> node) {
    return controller.setFrontProxy(std::move(node));
  };
  ops.selectPolicy = [&controller](Policy policy) { return controller.selectPolicy(policy); };
  Clock* mapClock = &clock;
  sources.worldMap = [&services, mapClock](QWidget* parent) -> QWidget* {
    return createOutletWorldMap(services, *mapClock, parent);
  };
  ProxyListenerState& listeners = proxyListenerStateProvider(services);
  State<MihomoState>& core = mihomoBridgeProvider(services).state();
  SystemProxy& systemProxy = services.get<SystemProxy>();
  sources.listenerBar = [&storage, &listeners, &core, &controller, &systemProxy](QWidget* parent) -> QWidget* {
    ProxyListenerControls::Actions actions;
    actions.setProxyListeners = [&controller](ProxyListenerSettings s) {
      return controller.setProxyListeners(s);
    };
    actions.setSystemProxyEnabled = [&controller](bool on) { return controller.setSystemProxyEnabled(on); };
    actions.systemProxyUnavailable = [&systemProxy] { return systemProxy.unavailableReason(); };
    QPointer<QWidget> context(parent);
    actions.notice = [context](const QString& text) {
      if (context) NoticeHost::showNotice(context, text);
    };
    return new ProxyListenerControls(storage, listeners, core, std::move(actions), parent);
  };
  return sources;
}

bool hasConnectionServices(ServiceContainer& services) {
  try {
    return dynamic_cast<DesktopConnectionController*>(&services.get<app::DesktopConnectionController>()) !=
               nullptr &&
           dynamic_cast<ConnectionOutletState*>(&services.get<OutletState>()) != nullptr;
  } catch (const std::logic_error&) {  // no factory registered
    return false;
  }
}

QWidget* makeDashboardScreen(ServiceContainer& services, Clock& clock, QWidget* parent) {
  if (!hasConnectionServices(services)) return nullptr;
  return new DashboardScreen(dashboardSourcesFrom(services, clock), parent);
}

}  // namespace zelk
