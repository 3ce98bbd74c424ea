#pragma once

#include "core/base/service_container.h"
#include "features/nodes/services/nodes_service.h"
#include "features/nodes/state/free_subscription_wiring.h"
#include "features/nodes/state/node_groups_notifier.h"
#include "features/nodes/state/nodes_notifier.h"
#include "features/nodes/state/subscriptions_notifier.h"

namespace zelk {

class NodeCountryResolver;

// The application-wide node services and holders, made on first use over the
// container's storage, core supervisor, maker-API client and secure store.
// The free-subscription transport (FreeSubscriptionTransport) must be
// registered in the container; a test may set any of these itself first.
NodeCountryResolver& nodeCountryResolverProvider(ServiceContainer& services);
NodesService& nodesServiceProvider(ServiceContainer& services);
NodesNotifier& nodesProvider(ServiceContainer& services);
SubscriptionsNotifier& subscriptionsProvider(ServiceContainer& services);
NodeGroupsNotifier& nodeGroupsProvider(ServiceContainer& services);
FreeSubscriptionsHolder& freeSubscriptionsProvider(ServiceContainer& services);
SidebarFreeImportWorkflow& sidebarFreeImportWorkflowProvider(ServiceContainer& services);
SubscriptionRefreshSchedulerHolder& subscriptionRefreshSchedulerProvider(ServiceContainer& services);

}  // namespace zelk
