#pragma once

#include "core/base/service_container.h"
#include "features/connect/state/connection_outlet_state.h"
#include "features/connect/state/desktop_connection_controller.h"

namespace zelk {

// The connection controller's entries of the application-wide container: the
// controller over the one core supervisor, the node, group, subscription and
// policy holders and the per-application rules; the outlet-state holders (also
// the dashboard's OutletState and the frame's current subscription); the
// frame's DesktopConnectionController is the controller itself.
void registerConnectionControllerServices(ServiceContainer& services);

DesktopConnectionController& desktopConnectionControllerProvider(ServiceContainer& services);
ConnectionOutletState& connectionOutletStateProvider(ServiceContainer& services);
// The node, group and subscription lists as the controller reads them.
ConnectionNodes& connectionNodesProvider(ServiceContainer& services);

}  // namespace zelk
