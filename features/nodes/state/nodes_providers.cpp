#include "features/nodes/state/nodes_providers.h"

#include "core/api/api_providers.h"
#include "core/mihomo/mihomo_providers.h"
#include "core/storage/secure_storage.h"
#include "core/storage/storage_providers.h"
#include "features/nodes/services/node_country_resolver.h"
#include "features/nodes/services/node_geolocation_settings.h"
#include "free_subscriptions/catalog/free_import_event_sender.h"
#include "free_subscriptions/transport/free_subscription_transport.h"

namespace zelk {

namespace {

template <typename T, typename Make>
T& provide(ServiceContainer& services, Make make) {
  if (!services.has<T>()) services.set<T>(make());
  return services.get<T>();
}

}  // namespace

NodeCountryResolver& nodeCountryResolverProvider(ServiceContainer& services) {
  return provide<NodeCountryResolver>(services, [&services] {
    AppStorage& storage = appStorageProvider(services);
    std::shared_ptr<Box> settings = storage.box().shared_from_this();
    NodeCountryResolver::Options options;
    options.services = [settings] { return NodeGeolocationSettings(settings).services(); };
    return std::make_unique<NodeCountryResolver>(std::move(options));
  });
}

NodesService& nodesServiceProvider(ServiceContainer& services) {
  return provide<NodesService>(services, [&services] {
    MihomoBridge& bridge = mihomoBridgeProvider(services);
    NodeCountryResolver& resolver = nodeCountryResolverProvider(services);
    NodesService::Inputs inputs;
    inputs.cache = &nodesCacheProvider(services);
    inputs.coreConnected = [&bridge] { return bridge.state().value().status == MihomoStatus::connected; };
    inputs.tools =
        std::make_shared<RealNodeTestTools>(resolver, [&bridge] { return bridge.executablePath(); });
    inputs.freeTransport = &services.get<FreeSubscriptionTransport>();
    int port = 0;
    try {
      port = appStorageProvider(services).mihomoMixedPort();
    } catch (...) {
      port = 0;
    }
    inputs.mixedPort = port;
    return std::make_unique<NodesService>(std::move(inputs));
  });
}

NodesNotifier& nodesProvider(ServiceContainer& services) {
  return provide<NodesNotifier>(services, [&services] {
    NodesService& service = nodesServiceProvider(services);
    return std::make_unique<NodesNotifier>(service, &appStorageProvider(services));
  });
}

SubscriptionsNotifier& subscriptionsProvider(ServiceContainer& services) {
  return provide<SubscriptionsNotifier>(services, [&services] {
    NodesService& service = nodesServiceProvider(services);
    NodesNotifier& nodes = nodesProvider(services);
    return std::make_unique<SubscriptionsNotifier>(service, nodes, nodesCacheProvider(services));
  });
}

NodeGroupsNotifier& nodeGroupsProvider(ServiceContainer& services) {
  return provide<NodeGroupsNotifier>(services, [&services] {
    SubscriptionsNotifier& subscriptions = subscriptionsProvider(services);
    return std::make_unique<NodeGroupsNotifier>(appStorageProvider(services), nodesCacheProvider(services),
                                                subscriptions);
  });
}

FreeSubscriptionsHolder& freeSubscriptionsProvider(ServiceContainer& services) {
  return provide<FreeSubscriptionsHolder>(services, [&services] {
    FreeSubscriptionTransport& transport = services.get<FreeSubscriptionTransport>();
    SecureStorage& secure = secureStorageProvider(services);
    ApiClient& api = apiClientProvider(services);
    std::shared_ptr<Box> settings = appStorageProvider(services).box().shared_from_this();
    auto catalog = std::make_unique<FreeSubscriptionCatalog>(
        [&transport] { return transport.catalog(); }, [&secure] { return secure.readOrCreateDeviceId(); },
        [settings](const QString& key) {
          const auto value = settings->get(key);
          return value ? value->toJson(BoxValue::JsonForm::Plain) : nlohmann::ordered_json();
        },
        freeImportEventSender(api),
        [settings](const QString& key, const nlohmann::ordered_json& list) {
          return settings->put(key, BoxValue::fromJson(list));
        });
    return std::make_unique<FreeSubscriptionsHolder>(std::move(catalog));
  });
}

SidebarFreeImportWorkflow& sidebarFreeImportWorkflowProvider(ServiceContainer& services) {
  return provide<SidebarFreeImportWorkflow>(services, [&services] {
    SubscriptionsNotifier& subscriptions = subscriptionsProvider(services);
    return std::make_unique<SidebarFreeImportWorkflow>(subscriptions, nodesProvider(services));
  });
}

SubscriptionRefreshSchedulerHolder& subscriptionRefreshSchedulerProvider(ServiceContainer& services) {
  return provide<SubscriptionRefreshSchedulerHolder>(services, [&services] {
    NodeGroupsNotifier& groups = nodeGroupsProvider(services);
    SubscriptionsNotifier& subscriptions = subscriptionsProvider(services);
    CurrentSubscriptionReader current = services.get<CurrentSubscriptionReader>();
    return std::make_unique<SubscriptionRefreshSchedulerHolder>(groups, subscriptions, std::move(current));
  });
}

}  // namespace zelk
