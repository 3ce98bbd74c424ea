#pragma once

#include <QWidget>

#include "core/base/clock.h"
#include "core/base/service_container.h"
#include "features/connections/screens/connections_screen.h"

namespace zelk {

// The live connections page over the application-wide holders, with the
// installed applications the per-application rules scan keeps (their names
// and icons label each connection's process).
ConnectionsScreen* createConnectionsScreen(ServiceContainer& services, Clock& clock, QWidget* parent);

}  // namespace zelk
