/*
 * Wires the deployment service into the application: a factory joins it to secure storage, which
 * keeps its records, and to app settings, which hold the installer source. The accessor then
 * returns the service from the container.
 */
#include "core/base/service_container.h"
#include "core/storage/app_storage.h"
#include "core/storage/secure_storage.h"
#include "core/storage/storage_providers.h"
#include "features/deployment/services/deployment_service.h"

namespace zelk {

void registerDeploymentProvider(ServiceContainer& services) {
  services.registerFactory<DeploymentService>([](ServiceContainer& c) -> std::unique_ptr<DeploymentService> {
    // The callbacks below capture both stores by reference, so the stores have to outlive the
    // service.
    SecureStorage& secure = secureStorageProvider(c);
    AppStorage& settings = appStorageProvider(c);
    DeploymentService::Options options;
    // Read at every deploy, so a changed setting applies to the next one.
    options.installer = [&settings] {
      return DeploymentInstallerSource{
          settings.configuredText(QString::fromLatin1(kXrayInstallerUrlKey)),
          settings.configuredText(QString::fromLatin1(kXrayInstallerSha256Key))};
    };
    auto service = std::make_unique<DeploymentService>(
        [&secure] { return secure.readDeployments(); },
        [&secure](const QString& text) { return secure.writeDeployments(text); }, std::move(options));
    // Nothing here waits for the result: operations are refused as busy while the read is still
    // running.
    service->load();
    return service;
  });
}

DeploymentService& deploymentProvider(ServiceContainer& services) {
  return services.get<DeploymentService>();
}

}  // namespace zelk
