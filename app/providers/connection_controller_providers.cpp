#include "app/providers/connection_controller_providers.h"

#include <QCoreApplication>
#include <QPointer>

#include "core/base/program_end.h"
#include "core/mihomo/mihomo_providers.h"
#include "core/storage/storage_providers.h"
#include "features/connect/connect_providers.h"
#include "features/connect/state/bridge_connection_core.h"
#include "features/nodes/state/nodes_providers.h"
#include "features/policy/state/policy_services.h"
#include "features/process_rules/state/process_rules_services.h"
#include "platform/elevation/tun_privilege.h"
#include "platform/system_proxy.h"

namespace zelk {

namespace {

// Completes once an asynchronous list has left its loading state; fails when
// it ended in an error.
template <typename T>
SharedResult<> whenLoaded(State<AsyncValue<T>>& state) {
  if (state.value().hasData()) return SharedResult<>::completed();
  SharedResult<> done;
  auto settle = [&state, done]() mutable {
    if (state.value().hasData()) {
      done.complete();
    } else if (state.value().hasError()) {
      done.fail(std::make_exception_ptr(std::runtime_error(state.value().errorText().toStdString())));
    }
  };
  settle();
  if (!done.isDone()) {
    auto* connection = new QMetaObject::Connection;
    *connection =
        QObject::connect(&state, &StateNotifier::changed, &state, [settle, done, connection]() mutable {
          settle();
          if (done.isDone()) {
            QObject::disconnect(*connection);
            delete connection;
          }
        });
  }
  return done;
}

// The controller's view of the node, group and subscription holders.
class HolderConnectionNodes final : public ConnectionNodes {
 public:
  HolderConnectionNodes(NodesService& service, NodesNotifier& nodes, NodeGroupsNotifier& groups,
                        SubscriptionsNotifier& subscriptions)
      : m_service(service), m_nodes(nodes), m_groups(groups), m_subscriptions(subscriptions) {
    for (StateNotifier* source :
         std::initializer_list<StateNotifier*>{&nodes.nodes(), &nodes.currentNodeId(), &groups.groups(),
                                               &groups.currentGroupId(), &subscriptions.subscriptions()}) {
      QObject::connect(source, &StateNotifier::changed, this, &ConnectionNodes::changed);
    }
  }
  std::optional<std::vector<Node>> nodes() const override {
    if (!m_nodes.nodes().value().hasData()) return std::nullopt;
    return m_nodes.nodes().value().value();
  }
  std::optional<std::vector<NodeGroup>> groups() const override {
    if (!m_groups.groups().value().hasData()) return std::nullopt;
    return m_groups.groups().value().value();
  }
  std::vector<NodeSubscription> subscriptions() const override {
    return m_subscriptions.subscriptions().value();
  }
  SharedResult<> nodesLoaded() override { return whenLoaded(m_nodes.nodes()); }
  SharedResult<> groupsLoaded() override { return whenLoaded(m_groups.groups()); }
  State<std::optional<std::int64_t>>& currentNodeId() override { return m_nodes.currentNodeId(); }
  State<std::optional<std::int64_t>>& currentNodeGroupId() override { return m_groups.currentGroupId(); }
  bool nodeTestRunning() const override { return m_nodes.testProgress().value().isRunning; }
  SharedResult<Latencies> testGroupConnectionNodes(std::vector<std::int64_t> ids, QString url) override {
    return m_service.testGroupConnectionNodes(std::move(ids), url);
  }
  SharedResult<Latencies> testConnectionNodes(std::vector<std::int64_t> ids,
                                              std::function<void(int, int)> onProgress,
                                              CancelHandle cancel) override {
    return m_service.testConnectionNodes(std::move(ids), std::move(onProgress), std::move(cancel));
  }
  SharedResult<> recordConnectionTestResults(Latencies results, std::optional<Keys> keys,
                                             QString url) override {
    return m_nodes.recordConnectionTestResults(std::move(results), std::move(keys), std::move(url));
  }
  SharedResult<> refreshSubscription(std::int64_t id) override {
    return m_subscriptions.refreshSubscription(id);
  }

 private:
  NodesService& m_service;
  NodesNotifier& m_nodes;
  NodeGroupsNotifier& m_groups;
  SubscriptionsNotifier& m_subscriptions;
};

// What the controller works over besides the container's own services.
struct ConnectionControllerHolder {
  std::unique_ptr<BridgeConnectionCore> core;
  std::unique_ptr<HolderConnectionNodes> nodes;
  std::unique_ptr<QtProcessLauncher> launcher;
  std::unique_ptr<TunPrivilege> privilege;
};

}  // namespace

std::function<QCoro::Task<>()> relaunchExit(ServiceContainer& services) {
  // The container's own liveness: the ordered shut-down disposes it.
  return [&services, alive = services.liveness()]() -> QCoro::Task<> {
    if (*alive && services.has<ProgramExit>()) {
      SharedResult<> ending = services.get<ProgramExit>().run();
      co_await ending;
      co_return;
    }
    ProgramEnd::quit();
  };
}

namespace {

ConnectionControllerHolder& holder(ServiceContainer& services) {
  if (services.has<ConnectionControllerHolder>()) return services.get<ConnectionControllerHolder>();
  auto made = std::make_unique<ConnectionControllerHolder>();
  MihomoBridge& bridge = mihomoBridgeProvider(services);
  made->core = std::make_unique<BridgeConnectionCore>(bridge);
  made->nodes =
      std::make_unique<HolderConnectionNodes>(nodesServiceProvider(services), nodesProvider(services),
                                              nodeGroupsProvider(services), subscriptionsProvider(services));
  made->launcher = std::make_unique<QtProcessLauncher>();
  TunPrivilegeInputs privilege;
  privilege.launcher = made->launcher.get();
  privilege.corePath = [&bridge] { return bridge.executablePath().value_or(QString()); };
  privilege.exitForRelaunch = relaunchExit(services);
  // On Linux the core's right comes from the host's guard helper.
  if (services.has<MihomoHostHooks>()) {
    if (std::shared_ptr<TunGuardClient> guard = services.get<MihomoHostHooks>().tunGuard) {
      privilege.grantCore = [guard](QString corePath) { return guard->grantCore(std::move(corePath)); };
      privilege.revokeCore = [guard] { return guard->revokeCore(); };
    }
  }
  made->privilege = systemTunPrivilege(std::move(privilege));
  return services.set(std::move(made));
}

std::unique_ptr<DesktopConnectionController> makeController(ServiceContainer& services) {
  ConnectionControllerHolder& parts = holder(services);
  PolicyProviders& policies = services.get<PolicyServices>().providers();
  ProcessRulesState& rules = services.get<ProcessRulesServices>().rules();
  DesktopConnectionController::Dependencies deps;
  deps.core = parts.core.get();
  deps.nodes = parts.nodes.get();
  deps.outlet = &connectionOutletStateProvider(services);
  deps.storage = &appStorageProvider(services);
  deps.listeners = &proxyListenerStateProvider(services);
  deps.systemProxy = &services.get<SystemProxy>();
  deps.routing.activePolicy = [&policies]() -> std::optional<Policy> {
    const PolicyRef active = policies.activePolicy();
    if (!active) return std::nullopt;
    return *active;
  };
  deps.routing.activePolicyId = &policies.activePolicyId();
  deps.routing.activatingPolicyId = &policies.activatingPolicyId();
  deps.routing.processRoutingEnabled = [&rules] { return rules.enabled().value(); };
  deps.routing.processRules = [&rules] { return rules.rules().value(); };
  TunPrivilege* privilege = parts.privilege.get();
  deps.privilege.isAdministrator = [privilege] { return privilege->isAdministrator(); };
  deps.privilege.restartElevated = [privilege] { return privilege->restartElevated(); };
  deps.privilege.release = [privilege] { return privilege->release(); };
  deps.privilege.coreHoldsTheRight = privilege->coreHoldsTheRight();
  const QString secret = mihomoControllerSecretProvider(services);
  deps.controllerSecret = [secret] { return std::optional<QString>(secret); };
  deps.sourceGeoPassword = sourceGeoPasswordProvider(services);
  TrafficHistoryNotifier& history = trafficHistoryProvider(services);
  deps.clearTrafficHistory = [&history] { history.clear(); };
  auto controller = std::make_unique<DesktopConnectionController>(std::move(deps));
  // The controller knows which nodes the running document lacks: a rule
  // aimed at one reloads the core with it instead of being left out.
  QPointer<DesktopConnectionController> routed(controller.get());
  MihomoBridge* bridge = &mihomoBridgeProvider(services);
  services.get<ProcessRulesServices>().routePushesThrough(
      [routed, bridge, alive = services.liveness()](QStringList lines) -> QCoro::Task<> {
        if (!*alive) throw std::runtime_error("the core supervisor has ended");
        if (routed.isNull() || routed->isDisposed()) {
          QCoro::Task<> updating = bridge->updateProcessRules(std::move(lines));
          co_await updating;
          co_return;
        }
        SharedResult<> pushing = routed->updateProcessRules(std::move(lines));
        co_await pushing;
      });
  return controller;
}

}  // namespace

DesktopConnectionController& desktopConnectionControllerProvider(ServiceContainer& services) {
  return static_cast<DesktopConnectionController&>(services.get<app::DesktopConnectionController>());
}

ConnectionNodes& connectionNodesProvider(ServiceContainer& services) { return *holder(services).nodes; }

ConnectionOutletState& connectionOutletStateProvider(ServiceContainer& services) {
  return static_cast<ConnectionOutletState&>(services.get<OutletState>());
}

void registerConnectionControllerServices(ServiceContainer& services) {
  services.registerFactory<OutletState>([](ServiceContainer& c) -> std::unique_ptr<OutletState> {
    return std::make_unique<ConnectionOutletState>(*holder(c).nodes, appStorageProvider(c));
  });
  services.registerFactory<CurrentSubscriptionSource>(
      [](ServiceContainer& c) -> std::unique_ptr<CurrentSubscriptionSource> {
        return std::make_unique<OutletCurrentSubscription>(connectionOutletStateProvider(c));
      });
  services.registerFactory<app::DesktopConnectionController>(
      [](ServiceContainer& c) -> std::unique_ptr<app::DesktopConnectionController> {
        return makeController(c);
      });
}

}  // namespace zelk
