#pragma once

#include <functional>
#include <map>
#include <optional>

#include <QList>
#include <QString>

#include <qcoro/qcorotask.h>
#include <nlohmann/json.hpp>

#include "core/api/api_client.h"
#include "core/base/shared_result.h"
#include "features/promotion/models/promotion.h"

namespace zelk {

// Promotions per UI language: from the maker's API, else the cached list of the
// language, else the list shipped with the program; kept in memory and in the
// "settings" box so the page shows something at once and offline.
class PromotionRepository {
 public:
  // The stored cache of one key: read (absent when missing) and write.
  struct CacheStore {
    std::function<std::optional<nlohmann::json>(const QString& key)> read;
    std::function<SharedResult<>(const QString& key, const nlohmann::ordered_json& value)> write;
  };
  using AssetLoader = std::function<QString()>;

  PromotionRepository(ApiClient& api, CacheStore cache, AssetLoader asset);
  ~PromotionRepository();

  static QString cacheKey(const QString& language);

  std::optional<QList<Promotion>> readCached(const QString& language);
  // Concurrent refreshes of one language share one load.
  SharedResult<QList<Promotion>> refresh(const QString& language);
  // Whether the maker's service is set; without it only the shipped list shows.
  bool serviceConfigured() const { return m_api.configured(); }

 private:
  QCoro::Task<QList<Promotion>> load(QString language);

  ApiClient& m_api;
  CacheStore m_cache;
  AssetLoader m_asset;
  std::map<QString, QList<Promotion>> m_memory;
  std::map<QString, SharedResult<QList<Promotion>>> m_inFlight;
  std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

}  // namespace zelk
