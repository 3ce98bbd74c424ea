#pragma once

#include <QWidget>

#include "core/base/clock.h"
#include "core/base/service_container.h"
#include "features/connect/views/dashboard_sources.h"

namespace zelk {

// The dashboard's sources over the application-wide container.
DashboardSources dashboardSourcesFrom(ServiceContainer& services, Clock& clock);

// Whether the container holds the real connection controller and outlet state
// rather than stand-ins (tests of the shell wire only part of the application).
bool hasConnectionServices(ServiceContainer& services);

// The home page over the application-wide container; none while the container
// holds stand-ins of the connection controller.
QWidget* makeDashboardScreen(ServiceContainer& services, Clock& clock, QWidget* parent);

}  // namespace zelk
