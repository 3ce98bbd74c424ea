#pragma once

#include <QWidget>

#include "core/base/clock.h"
#include "core/base/service_container.h"
#include "features/connect/views/dashboard_sources.h"

namespace zelk {

// The dashboard's sources over the application-wide container.
DashboardSources dashboardSourcesFrom(ServiceContainer& services, Clock& clock);

// The home page over the application-wide container; none while the container
// holds stand-ins of the connection controller (tests of the shell).
QWidget* makeDashboardScreen(ServiceContainer& services, Clock& clock, QWidget* parent);

}  // namespace zelk
