#pragma once

#include "core/base/clock.h"
#include "core/base/service_container.h"

namespace zelk {

class AppUpdater;
class UpdateManager;

// The container's entries of the self-update: the AppUpdater (maker-API
// client, the program's version, the application-support folder, a download
// client through the core's mixed port while the core is up) and the one
// UpdateManager with its installation hooks.
void registerUpdateServices(ServiceContainer& services, Clock& clock);

AppUpdater& appUpdaterProvider(ServiceContainer& services);
UpdateManager& updateManagerProvider(ServiceContainer& services);

}  // namespace zelk
