#pragma once

#include "core/base/clock.h"
#include "core/base/service_container.h"
#include "features/connect/state/dashboard_vm_provider.h"
#include "features/connect/state/traffic_history_notifier.h"
#include "features/connect/state/traffic_summary_providers.h"
#include "ui/services/neighbour_services.h"

namespace zelk {

class OutletGeoService;

// The dashboard's entries of the application-wide container: the view model
// over the core state, the outlet, the lists and the usage summary; the
// connection ticker; the routed-traffic history; the usage summary and
// timeline; the exit-location service; and the frame's view of the view model.
// The outlet (OutletState), the lists (DashboardLists) and the usage store
// (TrafficUsageQueries) are their owners' entries.
void registerConnectServices(ServiceContainer& services, Clock& clock);

DashboardVmProvider& dashboardVmProvider(ServiceContainer& services);
app::ConnectionTicker& connectionTickerProvider(ServiceContainer& services);
TrafficHistoryNotifier& trafficHistoryProvider(ServiceContainer& services);
TrafficSummaryProvider& trafficSummaryProvider(ServiceContainer& services);
TrafficTimelineProvider& trafficTimelineProvider(ServiceContainer& services);
OutletGeoService& outletGeoServiceProvider(ServiceContainer& services);
// The map-source listener's password, made once a run: the connection
// writes it into the core's document, the source lookup signs in with it.
const QString& sourceGeoPasswordProvider(ServiceContainer& services);

// The sidebar card's view of the dashboard view model.
class DashboardVmFrameSource final : public app::StatusCardVmSource {
  Q_OBJECT
 public:
  DashboardVmFrameSource(DashboardVmProvider& provider,
                         std::function<std::optional<WallTime>()> connectedSince);
  app::StatusCardVm value() const override;

 private:
  QPointer<StateNotifier> m_watched;
  DashboardVmProvider& m_provider;
  std::function<std::optional<WallTime>()> m_connectedSince;
};

}  // namespace zelk
