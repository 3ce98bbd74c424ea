#pragma once

#include "core/base/clock.h"
#include "core/base/service_container.h"

namespace zelk {

// Registers the free-subscription package with the application: the maker's
// secure channel behind FreeSubscriptionTransport (its settings read from the
// settings box at every fetch) and the package's views; installs the node
// exit-IP browser when its program lies beside the app.
void registerFreeSubscriptionServices(ServiceContainer& services, Clock& clock);

}  // namespace zelk
