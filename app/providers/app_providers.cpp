#include "app/providers/app_providers.h"

#include "app/pages/nodes_page_wiring.h"
#include "app/providers/connection_controller_providers.h"
#include "app/providers/host_adapters.h"
#include "app/shell/router.h"
#include "core/help/feature_help_content.h"
#include "core/i18n/ui_language.h"
#include "core/mihomo/mihomo_providers.h"
#include "core/storage/storage_providers.h"
#include "features/connect/connect_providers.h"
#include "features/connect/state/outlet_state.h"
#include "features/connection_resume/connection_resume_providers.h"
#include "features/deployment/services/deployment_service.h"
#include "features/nodes/models/node_probe_url.h"
#include "features/nodes/state/nodes_providers.h"
#include "features/policy/state/policy_services.h"
#include "features/update/services/update_providers.h"
#include "free_subscriptions/free_subscription_services.h"
#include "platform/power/network_power_keeper.h"
#include "platform/tun_guard/windows_tun_guard.h"

namespace zelk::app {

namespace {

// The core needs the system awake from the moment it starts until it has stopped.
bool coreNeedsPower(MihomoStatus status) {
  switch (status) {
    case MihomoStatus::connected:
    case MihomoStatus::connecting:
    case MihomoStatus::recovering:
    case MihomoStatus::disconnecting:
      return true;
    case MihomoStatus::disconnected:
    case MihomoStatus::error:
      break;
  }
  return false;
}

// A list of the frame over a holder's published value: loaded once the holder
// has data; `loaded()` waits for that (and fails when the holder fails first).
template <typename Interface, typename Item>
class HolderList final : public Interface {
 public:
  using Read = std::function<std::optional<std::vector<Item>>()>;  // none while loading
  using Failed = std::function<std::optional<QString>()>;
  using Entry = std::function<OutletEntry(const Item&)>;

  HolderList(StateNotifier& source, Read read, Failed failed, Entry entry)
      : m_read(std::move(read)), m_failed(std::move(failed)), m_entry(std::move(entry)) {
    QObject::connect(&source, &StateNotifier::changed, this, [this] {
      settleWaiters();
      emit this->changed();
    });
  }
  bool hasLoaded() const override { return m_read().has_value(); }
  int count() const override {
    const auto items = m_read();
    return items ? static_cast<int>(items->size()) : 0;
  }
  SharedResult<QList<OutletEntry>> loaded() override {
    SharedResult<QList<OutletEntry>> result;
    m_waiters.push_back(result);
    settleWaiters();
    return result;
  }

 private:
  void settleWaiters() {
    if (m_waiters.empty()) return;
    if (const auto items = m_read()) {
      QList<OutletEntry> entries;
      for (const Item& item : *items) entries.append(m_entry(item));
      for (auto& waiter : std::exchange(m_waiters, {})) waiter.complete(entries);
    } else if (const auto error = m_failed()) {
      const auto failure = std::make_exception_ptr(std::runtime_error(error->toStdString()));
      for (auto& waiter : std::exchange(m_waiters, {})) waiter.fail(failure);
    }
  }

  Read m_read;
  Failed m_failed;
  Entry m_entry;
  std::vector<SharedResult<QList<OutletEntry>>> m_waiters;
};

template <typename T>
std::optional<std::vector<T>> dataOf(const AsyncValue<std::vector<T>>& value) {
  if (!value.hasData()) return std::nullopt;
  return value.value();
}
template <typename T>
std::optional<QString> errorOf(const AsyncValue<std::vector<T>>& value) {
  if (!value.hasError()) return std::nullopt;
  return value.errorText();
}

// The dashboard's lists: the nodes holder's list (none while it loads) and
// the active routing policy's name.
class AppDashboardLists final : public DashboardLists {
 public:
  AppDashboardLists(NodesNotifier& nodes, PolicyProviders& policies) : m_nodes(nodes), m_policies(policies) {
    QObject::connect(&nodes.nodes(), &StateNotifier::changed, this, &DashboardLists::changed);
    QObject::connect(&policies, &PolicyProviders::activeChanged, this, &DashboardLists::changed);
  }
  std::optional<std::vector<Node>> nodes() const override { return dataOf(m_nodes.nodes().value()); }
  std::optional<QString> activePolicyName() const override {
    const PolicyRef active = m_policies.activePolicy();
    if (!active) return std::nullopt;
    return active->name;
  }

 private:
  NodesNotifier& m_nodes;
  PolicyProviders& m_policies;
};

}  // namespace

AppFreeSubscriptionCatalog::AppFreeSubscriptionCatalog(ServiceContainer& services) {
  freeSubscriptionsProvider(services);
}

BridgeCoreSupervisor::BridgeCoreSupervisor(MihomoBridge& bridge) : m_bridge(bridge) {
  connect(&m_bridge.state(), &StateNotifier::changed, this, &CoreSupervisor::stateChanged);
}

MihomoStatus BridgeCoreSupervisor::status() const { return m_bridge.state().value().status; }

SharedResult<> BridgeCoreSupervisor::stop() { return SharedResult<>::run(m_bridge.stop()); }

struct AppNetworkPower::Demands {
  FunctionPowerDemand core;
  FunctionPowerDemand sharing;
};

AppNetworkPower::AppNetworkPower(ServiceContainer& services, engine::BinaryMessenger* messenger) {
  CoreSupervisor& supervisor = services.get<CoreSupervisor>();
  NetworkSharingService& sharing = services.get<NetworkSharingService>();
  m_demands = std::unique_ptr<Demands>(new Demands{
      FunctionPowerDemand([&supervisor] { return coreNeedsPower(supervisor.status()); }),
      FunctionPowerDemand([&sharing] { return sharing.enabled(); }),
  });
  connect(&supervisor, &CoreSupervisor::stateChanged, this, [this] { m_demands->core.notify(); });
  connect(&sharing, &NetworkSharingService::changed, this, [this] { m_demands->sharing.notify(); });
  NetworkPowerKeeper::Apply apply;
  if (messenger != nullptr) {
    apply = NetworkPowerKeeper::hostChannel(*messenger);
  } else {
    apply = [](bool) { return SharedResult<>::completed(); };
  }
  m_provider = std::make_unique<NetworkPowerProvider>(std::make_unique<NetworkPowerKeeper>(std::move(apply)),
                                                      m_demands->core, m_demands->sharing);
}

// The provider goes first: it lets go of the demands and sends its last wish, false.
AppNetworkPower::~AppNetworkPower() { m_provider.reset(); }

void registerApplicationProviders(ServiceContainer& services, engine::BinaryMessenger* messenger) {
  auto hooks = std::make_unique<MihomoHostHooks>();
  if (messenger != nullptr) {
    hooks->tunGuard = hostTunGuard(std::make_shared<WindowsTunGuard>(*messenger));
    hooks->watchProcess = hostProcessWatcher(*messenger);
  }
  // The probe URL is a setting read at every test; once the container is gone,
  // or while the settings box is not open, the shipped endpoint answers.
  setNodeProbeUrlSource([container = &services, alive = services.liveness()]() -> QString {
    if (!*alive) return {};
    try {
      return storedNodeProbeUrl(appStorageProvider(*container));
    } catch (...) {
      return {};
    }
  });
  setFeatureHelpProbeUrl([] { return defaultNodeProbeUrl(); });
  hooks->probeUrl = [] { return defaultNodeProbeUrl(); };
  hooks->systemProxy = systemProxyCalls;
  services.set(std::move(hooks));
  registerDeploymentProvider(services);
  services.registerFactory<CoreSupervisor>([](ServiceContainer& c) -> std::unique_ptr<CoreSupervisor> {
    return std::make_unique<BridgeCoreSupervisor>(mihomoBridgeProvider(c));
  });
  services.registerFactory<NodesState>([](ServiceContainer& c) -> std::unique_ptr<NodesState> {
    NodesNotifier& nodes = nodesProvider(c);
    return std::make_unique<HolderList<NodesState, Node>>(
        nodes.nodes(), [&nodes] { return dataOf(nodes.nodes().value()); },
        [&nodes] { return errorOf(nodes.nodes().value()); },
        [](const Node& node) {
          return OutletEntry{node.id, node.name};
        });
  });
  services.registerFactory<SubscriptionsState>(
      [](ServiceContainer& c) -> std::unique_ptr<SubscriptionsState> {
        SubscriptionsNotifier& subscriptions = subscriptionsProvider(c);
        return std::make_unique<HolderList<SubscriptionsState, NodeSubscription>>(
            subscriptions.subscriptions(),
            [&subscriptions] { return std::optional(subscriptions.subscriptions().value()); },
            [] { return std::optional<QString>(); },
            [](const NodeSubscription& s) {
              return OutletEntry{s.id, s.name};
            });
      });
  services.registerFactory<NodeGroupsState>([](ServiceContainer& c) -> std::unique_ptr<NodeGroupsState> {
    NodeGroupsNotifier& groups = nodeGroupsProvider(c);
    return std::make_unique<HolderList<NodeGroupsState, NodeGroup>>(
        groups.groups(), [&groups] { return dataOf(groups.groups().value()); },
        [&groups] { return errorOf(groups.groups().value()); },
        [](const NodeGroup& g) {
          return OutletEntry{g.id.value_or(0), g.name};
        });
  });
  services.registerFactory<FreeSubscriptionCatalogService>(
      [](ServiceContainer& c) -> std::unique_ptr<FreeSubscriptionCatalogService> {
        return std::make_unique<AppFreeSubscriptionCatalog>(c);
      });
  // The refresh scheduler reads the connection's current subscription through this.
  services.registerFactory<CurrentSubscriptionReader>([](ServiceContainer& c) {
    CurrentSubscriptionSource& source = c.get<CurrentSubscriptionSource>();
    return std::make_unique<CurrentSubscriptionReader>(
        CurrentSubscriptionReader{[&source] { return source.value(); }});
  });
  services.registerFactory<NetworkPowerHolder>(
      [messenger](ServiceContainer& c) -> std::unique_ptr<NetworkPowerHolder> {
        return std::make_unique<AppNetworkPower>(c, messenger);
      });
  services.registerFactory<DashboardLists>([](ServiceContainer& c) -> std::unique_ptr<DashboardLists> {
    return std::make_unique<AppDashboardLists>(nodesProvider(c), c.get<PolicyServices>().providers());
  });
  registerPolicyServices(
      services, [](ServiceContainer& c) -> AppLanguageProvider& { return c.get<UiLanguage>().provider(); });
  registerConnectionControllerServices(services);
  registerNodeScreenServices(services,
                             [&services](const QString& location) { routerProvider(services).go(location); });
}

void registerConnectionProviders(ServiceContainer& services, Clock& clock) {
  registerConnectServices(services, clock);
  registerConnectionResumeServices(services, clock);
  registerUpdateServices(services, clock);
  // The free catalog and its transport: the import dialog's free list and the
  // first-use offer connect through subscriptions made from it.
  registerFreeSubscriptionServices(services, clock);
}

}  // namespace zelk::app
