#include "features/promotion/providers/promotion_provider.h"

#include <QFile>

#include "ui/services/app_assets.h"
#include "core/api/api_providers.h"
#include "core/storage/app_storage.h"
#include "core/storage/box_value.h"
#include "core/storage/storage_providers.h"

namespace zelk {

namespace {
struct RepositoryHolder {
  std::unique_ptr<PromotionRepository> repository;
};
}  // namespace

nlohmann::json promotionCacheFromBox(const BoxValue& value) {
  return value.toJson(BoxValue::JsonForm::Plain);
}

BoxValue promotionCacheToBox(const nlohmann::ordered_json& value) {
  if (value.is_array()) {
    BoxList items;
    for (const auto& item : value) items.push_back(promotionCacheToBox(item));
    return BoxValue(std::move(items));
  }
  if (value.is_object()) {
    BoxMap map;
    for (const auto& [key, member] : value.items())
      map.push_back({BoxValue(key), promotionCacheToBox(member)});
    return BoxValue(std::move(map));
  }
  if (value.is_string()) return BoxValue(value.get<std::string>());
  return BoxValue();
}

PromotionRepository& promotionRepositoryProvider(ServiceContainer& services) {
  if (!services.has<RepositoryHolder>()) {
    ServiceContainer* container = &services;
    auto alive = services.liveness();
    PromotionRepository::CacheStore cache{
        [container, alive](const QString& key) -> std::optional<nlohmann::json> {
          if (!*alive) return std::nullopt;
          const std::optional<BoxValue> value = appStorageProvider(*container).box().get(key);
          if (!value) return std::nullopt;
          return promotionCacheFromBox(*value);
        },
        [container, alive](const QString& key, const nlohmann::ordered_json& value) -> SharedResult<> {
          if (!*alive) return SharedResult<>::completed();
          return appStorageProvider(*container).box().put(key, promotionCacheToBox(value));
        }};
    auto asset = []() -> QString {
      QFile file(appAssetPath(QStringLiteral("assets/promotions/promotions.json")));
      if (!file.open(QIODevice::ReadOnly)) throw std::runtime_error("promotion asset unreadable");
      return QString::fromUtf8(file.readAll());
    };
    auto holder = std::make_unique<RepositoryHolder>();
    holder->repository = std::make_unique<PromotionRepository>(apiClientProvider(services), std::move(cache),
                                                               std::move(asset));
    services.set(std::move(holder));
  }
  return *services.get<RepositoryHolder>().repository;
}

}  // namespace zelk
