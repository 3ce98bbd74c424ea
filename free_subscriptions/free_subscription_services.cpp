#include "free_subscriptions/free_subscription_services.h"

#include "core/storage/storage_providers.h"
#include "free_subscriptions/transport/zelk_free_transport.h"
#include "free_subscriptions/views/zelk_free_views.h"

namespace zelk {

void registerFreeSubscriptionServices(ServiceContainer& services, Clock& clock) {
  services.registerFactory<FreeSubscriptionTransport>([&clock](ServiceContainer& c) {
    AppStorage& storage = appStorageProvider(c);
    return std::make_unique<ZelkFreeTransport>([&storage] { return FreeTransportSettings::read(storage); },
                                               clock);
  });
  services.registerFactory<FreeSubscriptionViews>(
      [](ServiceContainer&) { return std::make_unique<ZelkFreeViews>(); });
}

}  // namespace zelk
