#include "features/connect/connect_providers.h"

#include "core/mihomo/loopback_proxy_credentials.h"
#include "core/mihomo/mihomo_providers.h"
#include "core/storage/storage_providers.h"
#include "features/connect/services/outlet_geo_service.h"
#include "features/connect/services/outside_hosts.h"
#include "features/connect/state/connection_ticker.h"
#include "features/connect/state/outlet_state.h"

namespace zelk {

void registerConnectServices(ServiceContainer& services, Clock& clock) {
  services.registerFactory<app::ConnectionTicker>(
      [&clock](ServiceContainer&) { return std::make_unique<ClockConnectionTicker>(clock); });

  services.registerFactory<TrafficSummaryProvider>([](ServiceContainer& c) {
    return std::make_unique<TrafficSummaryProvider>(c.get<TrafficUsageQueries>());
  });
  services.registerFactory<TrafficTimelineProvider>([](ServiceContainer& c) {
    return std::make_unique<TrafficTimelineProvider>(c.get<TrafficUsageQueries>());
  });

  services.registerFactory<DashboardVmProvider>([&clock](ServiceContainer& c) {
    State<MihomoState>& core = mihomoStateProvider(c);
    State<TrafficStats>& traffic = mihomoTrafficProvider(c);
    AppStorage& storage = appStorageProvider(c);
    OutletState& outlet = c.get<OutletState>();
    DashboardLists& lists = c.get<DashboardLists>();
    TrafficSummaryProvider& summary = trafficSummaryProvider(c);
    DashboardVmInputs inputs{
        .coreState = [&core] { return std::optional<MihomoState>(core.value()); },
        .traffic = [&traffic] { return std::optional<TrafficStats>(traffic.value()); },
        .storedTunEnabled = [&storage] { return storage.tunEnabled(); },
        .currentNode = [&outlet] { return outlet.currentNode(); },
        .currentNodeGroup = [&outlet] { return outlet.currentNodeGroup(); },
        .currentFrontProxyNode = [&outlet] { return outlet.currentFrontProxyNode(); },
        .currentSubscription = [&outlet] { return outlet.currentSubscription(); },
        .activePolicyName = [&lists] { return lists.activePolicyName(); },
        .nodes = [&lists] { return lists.nodes(); },
        .trafficSummary = [&summary] { return summary.value(); },
        .unansweredNode = [&outlet] { return outlet.unansweredNode(); },
        .subscriptionFailure = [&outlet] { return outlet.subscriptionFailure(); },
    };
    auto provider = std::make_unique<DashboardVmProvider>(std::move(inputs), clock);
    DashboardVmProvider* raw = provider.get();
    const auto refresh = [raw] { raw->refresh(); };
    QObject::connect(&core, &StateNotifier::changed, raw, refresh);
    QObject::connect(&traffic, &StateNotifier::changed, raw, refresh);
    QObject::connect(&outlet, &OutletState::changed, raw, refresh);
    QObject::connect(&lists, &DashboardLists::changed, raw, refresh);
    QObject::connect(&summary, &StateNotifier::changed, raw, refresh);
    // The stored TUN setting and the per-application routing switch live in
    // the settings box; any change there derives the model again.
    raw->keep(std::make_shared<BoxWatch>(storage.box().watch([raw](const BoxChange&) { raw->refresh(); })));
    return provider;
  });

  services.registerFactory<TrafficHistoryNotifier>([&clock](ServiceContainer& c) {
    MihomoControllerApi& api = mihomoControllerApiProvider(c);
    auto notifier = std::make_unique<TrafficHistoryNotifier>(
        [&api]() -> QCoro::Task<nlohmann::ordered_json> { return api.getConnections(); }, clock);
    TrafficHistoryNotifier* raw = notifier.get();
    followTrafficSamples(mihomoTrafficProvider(c), *raw);
    return notifier;
  });

  services.registerFactory<OutletGeoService>([&clock](ServiceContainer& c) {
    AppStorage& storage = appStorageProvider(c);
    return std::make_unique<OutletGeoService>([&storage] { return OutletGeoHosts::read(storage); }, clock,
                                              OutletGeoLimits{}, OutletGeoService::SystemResolver{},
                                              sourceGeoPasswordProvider(c));
  });

  services.registerFactory<app::StatusCardVmSource>([](ServiceContainer& c) {
    State<MihomoState>& core = mihomoStateProvider(c);
    return std::make_unique<DashboardVmFrameSource>(dashboardVmProvider(c),
                                                    [&core] { return core.value().connectedSince; });
  });
}

DashboardVmProvider& dashboardVmProvider(ServiceContainer& services) {
  return services.get<DashboardVmProvider>();
}
app::ConnectionTicker& connectionTickerProvider(ServiceContainer& services) {
  return services.get<app::ConnectionTicker>();
}
TrafficHistoryNotifier& trafficHistoryProvider(ServiceContainer& services) {
  return services.get<TrafficHistoryNotifier>();
}
TrafficSummaryProvider& trafficSummaryProvider(ServiceContainer& services) {
  return services.get<TrafficSummaryProvider>();
}
TrafficTimelineProvider& trafficTimelineProvider(ServiceContainer& services) {
  return services.get<TrafficTimelineProvider>();
}
OutletGeoService& outletGeoServiceProvider(ServiceContainer& services) {
  return services.get<OutletGeoService>();
}

namespace {

struct SourceGeoPasswordHolder {
  QString value = randomToken(24);
};

}  // namespace

const QString& sourceGeoPasswordProvider(ServiceContainer& services) {
  return services.get<SourceGeoPasswordHolder>().value;
}

DashboardVmFrameSource::DashboardVmFrameSource(DashboardVmProvider& provider,
                                               std::function<std::optional<WallTime>()> connectedSince)
    : m_watched(&provider), m_provider(provider), m_connectedSince(std::move(connectedSince)) {
  connect(&provider, &StateNotifier::changed, this, &app::StatusCardVmSource::changed);
}

app::StatusCardVm DashboardVmFrameSource::value() const {
  app::StatusCardVm frame;
  if (m_watched.isNull()) return frame;
  const DashboardVm& vm = m_provider.value();
  frame.status = vm.status;
  frame.connectedSince = m_connectedSince ? m_connectedSince() : std::nullopt;
  frame.exitName = vm.exitName;
  frame.country = vm.country;
  frame.groupOutlet = vm.group.has_value();
  frame.reason = vm.reason;
  return frame;
}

}  // namespace zelk
