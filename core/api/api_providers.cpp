#include "core/api/api_providers.h"

#include "core/api/maker_api_origin.h"
#include "core/storage/app_storage.h"
#include "core/storage/storage_providers.h"

namespace zelk {

namespace {
struct ApiClientHolder {
  std::unique_ptr<ApiClient> client;
};
}  // namespace

QString makerApiOrigin(const AppStorage& storage) {
  try {
    return storage.get<QString>(QString::fromLatin1(kMakerApiOriginKey)).value_or(QString()).trimmed();
  } catch (const std::exception&) {
    return {};  // a value of another kind counts as no setting
  }
}

AuthTokenHolder& authTokenProvider(ServiceContainer& services) { return services.get<AuthTokenHolder>(); }

AuthStateHolder& authStateProvider(ServiceContainer& services) { return services.get<AuthStateHolder>(); }

ApiClient& apiClientProvider(ServiceContainer& services) {
  if (!services.has<ApiClientHolder>()) {
    auto holder = std::make_unique<ApiClientHolder>();
    ServiceContainer* container = &services;
    auto alive = services.liveness();
    holder->client = ApiClient::create(
        [container, alive]() -> QString {
          if (!*alive) return {};
          return makerApiOrigin(appStorageProvider(*container));
        },
        [container, alive]() -> QCoro::Task<std::optional<QString>> {
          if (!*alive) co_return std::nullopt;
          std::optional<QString> token = authTokenProvider(*container).value();
          co_return token;
        },
        [container, alive] {
          if (!*alive) return;
          authTokenProvider(*container).set(std::nullopt);
          authStateProvider(*container).set(AuthState::loggedOut);
        });
    services.set(std::move(holder));
  }
  return *services.get<ApiClientHolder>().client;
}

}  // namespace zelk
