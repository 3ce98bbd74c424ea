#include "app/providers/app_providers.h"

#include "app/shell/ui_language.h"
#include "core/mihomo/mihomo_providers.h"
#include "features/nodes/models/node_probe_url.h"
#include "features/policy/state/policy_services.h"
#include "platform/power/network_power_keeper.h"
#include "platform/tun_guard/windows_tun_guard.h"

namespace zelk::app {

namespace {

// The core needs the system awake from the moment it starts until it has stopped.
bool coreNeedsPower(MihomoStatus status) {
  switch (status) {
    case MihomoStatus::connected:
    case MihomoStatus::connecting:
    case MihomoStatus::recovering:
    case MihomoStatus::disconnecting:
      return true;
    case MihomoStatus::disconnected:
    case MihomoStatus::error:
      break;
  }
  return false;
}

}  // namespace

BridgeCoreSupervisor::BridgeCoreSupervisor(MihomoBridge& bridge) : m_bridge(bridge) {
  connect(&m_bridge.state(), &StateNotifier::changed, this, &CoreSupervisor::stateChanged);
}

MihomoStatus BridgeCoreSupervisor::status() const { return m_bridge.state().value().status; }

SharedResult<> BridgeCoreSupervisor::stop() { return SharedResult<>::run(m_bridge.stop()); }

struct AppNetworkPower::Demands {
  FunctionPowerDemand core;
  FunctionPowerDemand sharing;
};

AppNetworkPower::AppNetworkPower(ServiceContainer& services, engine::BinaryMessenger* messenger) {
  CoreSupervisor& supervisor = services.get<CoreSupervisor>();
  NetworkSharingService& sharing = services.get<NetworkSharingService>();
  m_demands = std::unique_ptr<Demands>(new Demands{
      FunctionPowerDemand([&supervisor] { return coreNeedsPower(supervisor.status()); }),
      FunctionPowerDemand([&sharing] { return sharing.enabled(); }),
  });
  connect(&supervisor, &CoreSupervisor::stateChanged, this, [this] { m_demands->core.notify(); });
  connect(&sharing, &NetworkSharingService::changed, this, [this] { m_demands->sharing.notify(); });
  NetworkPowerKeeper::Apply apply;
  if (messenger != nullptr) {
    apply = NetworkPowerKeeper::hostChannel(*messenger);
  } else {
    apply = [](bool) { return SharedResult<>::completed(); };
  }
  m_provider = std::make_unique<NetworkPowerProvider>(std::make_unique<NetworkPowerKeeper>(std::move(apply)),
                                                      m_demands->core, m_demands->sharing);
}

// The provider goes first: it lets go of the demands and sends its last wish, false.
AppNetworkPower::~AppNetworkPower() { m_provider.reset(); }

void registerApplicationProviders(ServiceContainer& services, engine::BinaryMessenger* messenger) {
  auto hooks = std::make_unique<MihomoHostHooks>();
  if (messenger != nullptr) {
    hooks->tunGuard = hostTunGuard(std::make_shared<WindowsTunGuard>(*messenger));
    hooks->watchProcess = hostProcessWatcher(*messenger);
  }
  hooks->probeUrl = defaultNodeProbeUrl();
  services.set(std::move(hooks));
  services.registerFactory<CoreSupervisor>([](ServiceContainer& c) -> std::unique_ptr<CoreSupervisor> {
    return std::make_unique<BridgeCoreSupervisor>(mihomoBridgeProvider(c));
  });
  services.registerFactory<NetworkPowerHolder>(
      [messenger](ServiceContainer& c) -> std::unique_ptr<NetworkPowerHolder> {
        return std::make_unique<AppNetworkPower>(c, messenger);
      });
  registerPolicyServices(
      services, [](ServiceContainer& c) -> AppLanguageProvider& { return c.get<UiLanguage>().provider(); });
}

}  // namespace zelk::app
