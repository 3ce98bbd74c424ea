#pragma once

#include <functional>
#include <memory>
#include <typeindex>

#include <QString>

#include "core/base/service_container.h"
#include "core/base/state.h"
#include "core/mihomo/geo_data_update_service.h"
#include "core/mihomo/mihomo_bridge.h"
#include "core/mihomo/mihomo_controller_api.h"
#include "core/mihomo/tun_guard_client.h"

class QObject;

namespace zelk {

// 32 random bytes from the system's secure source as base64url with padding
// (44 characters). Held in memory only: it reaches the disk solely inside the
// core's configuration file.
QString makeControllerSecret();

// The supervisor's calls on the system proxy. Without `verify` nothing checks
// that the proxy settings stayed as written.
struct MihomoSystemProxyCalls {
  std::function<QCoro::Task<>()> disable;
  std::function<QCoro::Task<>(bool repair)> verify;
};

// What the host gives the core supervisor; the desktop wiring sets it before
// the first use. Without it the supervisor runs with the null guard and no
// process watching (tests, platforms without a host guard).
struct MihomoHostHooks {
  std::shared_ptr<TunGuardClient> tunGuard;
  WatchProcessFn watchProcess;
  // The delay-test URL of the selected outlet (the default probe URL), read
  // at every test.
  std::function<QString()> probeUrl;
  // Geo download sources; empty until configured.
  GeoDataUpdateService::Sources geoSources;
  // Made with the supervisor, from the container it lives in.
  std::function<MihomoSystemProxyCalls(ServiceContainer&)> systemProxy;
};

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
