#include "features/network_sharing/network_sharing_providers.h"

#include <QPointer>
#include <QSysInfo>

#include "core/storage/secure_storage.h"
#include "core/storage/storage_providers.h"
#include "engine/channel_names.h"
#include "engine/method_channel.h"
#include "features/deployment/services/deployment_service.h"
#include "features/deployment/ssh/deployment_ssh.h"
#include "features/network_sharing/services/deployment_sharing_adapter.h"
#include "features/network_sharing/services/sharing_resolver_settings.h"
#include "features/network_sharing/services/windows_sharing_background_service.h"
#include "features/network_sharing/services/windows_sharing_runtime.h"
#include "features/network_sharing/state/network_sharing_service.h"

namespace zelk {

namespace {

SharingHostCall sharingHostChannel(engine::BinaryMessenger* messenger) {
  if (messenger == nullptr) {
    // No host: no background service, no physical network, nothing to guard
    // or watch.
    return [](const std::string& method, engine::ChannelValue) {
      if (method == "backgroundServiceInstalled") {
        return SharedResult<engine::ChannelValue>::completed(engine::ChannelValue(false));
      }
      if (method == "physicalNetwork") {
        return SharedResult<engine::ChannelValue>::completed(engine::ChannelValue(engine::ChannelMap{}));
      }
      return SharedResult<engine::ChannelValue>::completed(engine::ChannelValue());
    };
  }
  auto channel =
      std::make_shared<engine::MethodChannel>(*messenger, std::string(engine::kNetworkSharingChannel));
  return [channel](const std::string& method, engine::ChannelValue argument) {
    return channel->invokeMethod(method, std::move(argument));
  };
}

QCoro::Task<std::shared_ptr<DeploymentConnection>> sharingControlSsh(DeploymentServer server, int port) {
  // Host keys and log-in are checked as for a direct connection; only the
  // address is the loopback end of the channel.
  DeploymentConnectOptions options;
  options.connectionHost = QStringLiteral("127.0.0.1");
  options.connectionPort = port;
  QCoro::Task<std::shared_ptr<DeploymentSSH>> connecting = DeploymentSSH::connect(std::move(server), options);
  std::shared_ptr<DeploymentSSH> ssh = co_await std::move(connecting);
  std::shared_ptr<DeploymentConnection> connection = ssh;
  co_return connection;
}

}  // namespace

void registerNetworkSharingServices(ServiceContainer& services, Clock& clock,
                                    engine::BinaryMessenger* messenger) {
  services.registerFactory<SharingDeployments>(
      [](ServiceContainer& c) -> std::unique_ptr<SharingDeployments> {
        return std::make_unique<DeploymentSharingAdapter>(deploymentProvider(c));
      });
  services.registerFactory<app::NetworkSharingService>(
      [&clock, messenger](ServiceContainer& c) -> std::unique_ptr<app::NetworkSharingService> {
        SharingDeployments& deployments = c.get<SharingDeployments>();
        SecureStorage& store = secureStorageProvider(c);
        const SharingHostCall host = sharingHostChannel(messenger);
        // The resolvers are read from the settings each time a core starts;
        // the container outlives the service and its runtime.
        const QString xray = sharingXrayProgram(appStorageProvider(c));
        auto runtime = std::make_shared<WindowsSharingRuntime>(
            host, clock, [&c] { return SharingResolverSettings::read(appStorageProvider(c)); }, xray,
            &sharingControlSsh);
        runtime->setXray(!xray.isEmpty());
        runtime->setLocalAddressSource(&systemLocalAddressBlocks);
        auto background = std::make_shared<WindowsSharingBackgroundService>(host, clock);
        SharingStorage storage{
            [&store] { return store.readNetworkSharing(); },
            [&store](const QString& text) { return store.writeNetworkSharing(text); },
            [&store] { return store.readOrCreateDeviceId(); },
        };
        auto service = std::make_unique<NetworkSharingService>(deployments, runtime, background,
                                                               QSysInfo::machineHostName(), storage, clock);
        service->load();
        return service;
      });
}

}  // namespace zelk
