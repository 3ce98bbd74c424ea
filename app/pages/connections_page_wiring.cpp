#include "app/pages/connections_page_wiring.h"

#include "core/mihomo/mihomo_providers.h"
#include "features/connections/providers/connections_providers.h"
#include "features/process_rules/state/process_rules_services.h"

namespace zelk {

ConnectionsScreen* createConnectionsScreen(ServiceContainer& services, Clock& clock, QWidget* parent) {
  State<AsyncValue<std::vector<InstalledApp>>>* installed =
      &services.get<ProcessRulesServices>().scan().installedApps();
  return new ConnectionsScreen({connectionsPollingProvider(services), filteredConnectionsProvider(services),
                                connectionCountsProvider(services), connectionsPausedProvider(services),
                                connectionsFilterProvider(services), connectionsServiceProvider(services),
                                mihomoTrafficProvider(services), installed, clock},
                               parent);
}

}  // namespace zelk
