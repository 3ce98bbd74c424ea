#pragma once

#include "core/base/clock.h"
#include "core/base/service_container.h"
#include "features/connect/views/outlet_world_map.h"

namespace zelk {

// The world map's sources from the application-wide container: the exit
// location service, the core's controller, the outlet holders, the dashboard
// lists and the settings box.
OutletWorldMapSources outletWorldMapSources(ServiceContainer& services);

// A world map over the container, rebuilt when the outlet holders change
// (listener ports, proxy names). The dashboard hands it each new view model
// with setVm().
OutletWorldMap* createOutletWorldMap(ServiceContainer& services, Clock& clock, QWidget* parent = nullptr);

}  // namespace zelk
