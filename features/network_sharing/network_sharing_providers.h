#pragma once

#include "core/base/clock.h"
#include "core/base/service_container.h"
#include "engine/binary_messenger.h"

namespace zelk {

// Puts the sharing service in the container under the frame's interface: it
// is made on first use, with the deployment service (seen through
// SharingDeployments) and the secure store, and starts loading at once.
// Without a messenger (no host) there is no background service and no
// physical network.
void registerNetworkSharingServices(ServiceContainer& services, Clock& clock,
                                    engine::BinaryMessenger* messenger);

// Whether this build can share its network at all.
inline bool networkSharingSupportedProvider(ServiceContainer&) { return true; }

}  // namespace zelk
