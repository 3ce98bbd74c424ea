#pragma once

#include <memory>
#include <typeindex>

#include <QString>

#include "core/base/service_container.h"
#include "core/base/state.h"
#include "core/mihomo/geo_data_update_service.h"
#include "core/mihomo/mihomo_bridge.h"
#include "core/mihomo/mihomo_controller_api.h"
#include "core/mihomo/tun_guard_client.h"

namespace zelk::engine {
class BinaryMessenger;
}
class QObject;

namespace zelk {
class WindowsTunGuard;
}

namespace zelk {

// 32 random bytes from the system's secure source as base64url with padding
// (44 characters). Held in memory only: it reaches the disk solely inside the
// core's configuration file.
QString makeControllerSecret();

// What the host gives the core supervisor; the desktop wiring sets it before
// the first use. Without it the supervisor runs with the null guard and no
// process watching (tests, platforms without a host guard).
struct MihomoHostHooks {
  std::shared_ptr<TunGuardClient> tunGuard;
  WatchProcessFn watchProcess;
  // The delay-test URL of the selected outlet (the default probe URL).
  QString probeUrl;
  // Geo download sources; empty until configured.
  GeoDataUpdateService::Sources geoSources;
};

// The host's guard client seen through the supervisor's guard interface.
std::shared_ptr<TunGuardClient> hostTunGuard(std::shared_ptr<WindowsTunGuard> guard);
// Hands the core's process id to the host ("watchProcess" on "zelk/network_sharing"),
// whose job ends the core together with the program.
WatchProcessFn hostProcessWatcher(engine::BinaryMessenger& messenger);

const QString& mihomoControllerSecretProvider(ServiceContainer& services);
MihomoControllerApi& mihomoControllerApiProvider(ServiceContainer& services);
MihomoBridge& mihomoBridgeProvider(ServiceContainer& services);
// The container entry that owns the supervisor: a shut-down step still
// stopping the core keeps it past the container's end.
std::type_index mihomoBridgeEntry();
// The supervisor's observable values: read the current value, then watch `changed`.
State<MihomoState>& mihomoStateProvider(ServiceContainer& services);
TrafficRateState& mihomoTrafficProvider(ServiceContainer& services);
GeoDataUpdateService& geoDataUpdateServiceProvider(ServiceContainer& services);

}  // namespace zelk
