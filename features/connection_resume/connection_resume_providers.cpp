#include "features/connection_resume/connection_resume_providers.h"

#include "core/mihomo/mihomo_providers.h"
#include "core/storage/storage_providers.h"
#include "features/connection_resume/connection_resume_store.h"
#include "features/connection_resume/startup_connection_resume.h"

namespace zelk {

void registerConnectionResumeServices(ServiceContainer& services, Clock& clock) {
  services.registerFactory<app::ConnectionResumeStore>(
      [&clock](ServiceContainer& c) -> std::unique_ptr<app::ConnectionResumeStore> {
        AppStorage& storage = appStorageProvider(c);
        return std::make_unique<ConnectionResumeStore>(
            storage.box().shared_from_this(),
            [] { return SharedResult<QString>::completed(ConnectionResumeStore::programVersion()); }, clock);
      });
  services.registerFactory<app::AutomaticConnection>(
      [](ServiceContainer& c) -> std::unique_ptr<app::AutomaticConnection> {
        AppStorage& storage = appStorageProvider(c);
        return std::make_unique<StartupConnectionResume>(c, mihomoStateProvider(c),
                                                         [&storage] { return storage.autoConnectOnStart(); });
      });
}

}  // namespace zelk
