#pragma once

#include <memory>

#include "core/base/service_container.h"
#include "core/mihomo/mihomo_providers.h"
#include "core/mihomo/tun_guard_client.h"

namespace zelk::engine {
class BinaryMessenger;
}

namespace zelk {
class WindowsTunGuard;
}

namespace zelk {

// The host's guard client seen through the supervisor's guard interface.
std::shared_ptr<TunGuardClient> hostTunGuard(std::shared_ptr<WindowsTunGuard> guard);
// Hands the core's process id to the host ("watchProcess" on "zelk/network_sharing"),
// whose job ends the core together with the program.
WatchProcessFn hostProcessWatcher(engine::BinaryMessenger& messenger);
// The container's system proxy as the supervisor calls it: disabled when the
// core stops, and verified (repaired on request) only where the settings can be
// changed behind the program's back, the Windows registry proxy.
MihomoSystemProxyCalls systemProxyCalls(ServiceContainer& services);

}  // namespace zelk
