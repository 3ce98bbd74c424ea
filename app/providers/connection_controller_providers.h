#pragma once

#include <functional>

#include <qcorotask.h>

#include "core/base/service_container.h"
#include "core/base/shared_result.h"
#include "features/connect/state/connection_outlet_state.h"
#include "features/connect/state/desktop_connection_controller.h"

namespace zelk {

// The connection controller's entries of the application-wide container: the
// controller over the one core supervisor, the node, group, subscription and
// policy holders and the per-application rules; the outlet-state holders (also
// the dashboard's OutletState and the frame's current subscription); the
// frame's DesktopConnectionController is the controller itself.
void registerConnectionControllerServices(ServiceContainer& services);

// How the program ends when it restarts itself with more rights: the
// application's ordered shut-down (core stopped, system proxy given back,
// boxes written) where the application registers one. The copy started with
// more rights waits until this one has let go of its instance.
struct ProgramExit {
  std::function<SharedResult<>()> run;
};

// The exit the privilege service calls after starting the new copy: the
// registered ProgramExit, completing when it has run; without one the event
// loop just ends.
std::function<QCoro::Task<>()> relaunchExit(ServiceContainer& services);

DesktopConnectionController& desktopConnectionControllerProvider(ServiceContainer& services);
ConnectionOutletState& connectionOutletStateProvider(ServiceContainer& services);
// The node, group and subscription lists as the controller reads them.
ConnectionNodes& connectionNodesProvider(ServiceContainer& services);

}  // namespace zelk
