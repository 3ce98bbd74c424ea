#pragma once

#include <memory>

#include "ui/services/neighbour_services.h"
#include "core/base/service_container.h"

namespace zelk {

namespace engine {
class BinaryMessenger;
}

class Clock;
class MihomoBridge;
class NetworkPowerProvider;

namespace app {

// The application's own entries that stand between the frame's interfaces and
// the services behind them: the core supervisor over the one MihomoBridge, the
// power keeper fed by the core and network sharing, and what the host gives
// the core (guard client, process watching, probe URL). Without a messenger
// (tests, the failure path) the host's part is left out: the core runs with
// the null guard and power wishes go nowhere.
void registerApplicationProviders(ServiceContainer& services, engine::BinaryMessenger* messenger);

// The services behind connecting: the controller, the outlet state, the
// resume store and the start-up resume, updates and the free catalog.
void registerConnectionProviders(ServiceContainer& services, Clock& clock);

// The frame's view of the core: status and stop of the one supervisor.
class BridgeCoreSupervisor final : public CoreSupervisor {
  Q_OBJECT
 public:
  explicit BridgeCoreSupervisor(MihomoBridge& bridge);
  MihomoStatus status() const override;
  SharedResult<> stop() override;

 private:
  MihomoBridge& m_bridge;
};

// The state holder of the one power keeper; made on first use, it watches the
// core's status and the network-sharing service (making that service when no
// view has yet) and lives until the container ends.
class AppNetworkPower final : public NetworkPowerHolder {
  Q_OBJECT
 public:
  AppNetworkPower(ServiceContainer& services, engine::BinaryMessenger* messenger);
  ~AppNetworkPower() override;
  NetworkPowerProvider& provider() { return *m_provider; }

 private:
  struct Demands;
  std::unique_ptr<Demands> m_demands;
  std::unique_ptr<NetworkPowerProvider> m_provider;
};

// Keeps the one free catalog (with its flush timer) alive while the root view lives.
class AppFreeSubscriptionCatalog final : public FreeSubscriptionCatalogService {
  Q_OBJECT
 public:
  explicit AppFreeSubscriptionCatalog(ServiceContainer& services);
};

}  // namespace app
}  // namespace zelk
