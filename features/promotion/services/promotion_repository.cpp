#include "features/promotion/services/promotion_repository.h"

#include "core/api/platform_words.h"

namespace zelk {

PromotionRepository::PromotionRepository(ApiClient& api, CacheStore cache, AssetLoader asset)
    : m_api(api), m_cache(std::move(cache)), m_asset(std::move(asset)) {}

PromotionRepository::~PromotionRepository() { *m_alive = false; }

QString PromotionRepository::cacheKey(const QString& language) {
  return QStringLiteral("promotions.cache.v1.%1.%2").arg(QLatin1String(kPlatformKey), language);
}

std::optional<QList<Promotion>> PromotionRepository::readCached(const QString& language) {
  if (auto it = m_memory.find(language); it != m_memory.end()) return it->second;
  try {
    const std::optional<nlohmann::json> stored =
        m_cache.read ? m_cache.read(cacheKey(language)) : std::nullopt;
    if (!stored) return std::nullopt;
    QList<Promotion> list = Promotion::parseList(*stored);
    m_memory[language] = list;
    return list;
  } catch (...) {
    return std::nullopt;  // a broken cache reads as none and stays as it is
  }
}

SharedResult<QList<Promotion>> PromotionRepository::refresh(const QString& language) {
  if (auto it = m_inFlight.find(language); it != m_inFlight.end()) return it->second;
  SharedResult<QList<Promotion>> request = SharedResult<QList<Promotion>>::run(load(language));
  if (request.isDone()) return request;
  m_inFlight[language] = request;
  std::weak_ptr<bool> alive = m_alive;
  request.onDone([this, alive, language, request] {
    if (alive.expired() || !*alive.lock()) return;
    if (auto it = m_inFlight.find(language); it != m_inFlight.end() && it->second == request)
      m_inFlight.erase(it);
  });
  return request;
}

QCoro::Task<QList<Promotion>> PromotionRepository::load(QString language) {
  auto alive = m_alive;
  std::optional<QList<Promotion>> list;
  try {
    const ApiQuery query{{QStringLiteral("platform"), QString::fromLatin1(kPlatformKey)},
                         {QStringLiteral("locale"), promotionLocale(language)}};
    const ApiExpect expect{ApiKind::Object};
    QCoro::Task<ApiJson> request = m_api.get(QStringLiteral("/client/promotions"), query, expect);
    auto moving = std::move(request);
    const ApiJson data = co_await moving;
    auto promotions = data.find("promotions");
    list = Promotion::parseList(promotions == data.end() ? ApiJson() : *promotions, language);
  } catch (...) {
    list.reset();  // any failure of the request falls back below
  }
  if (!*alive) throw std::runtime_error("promotions are no longer wanted");
  if (!list) {
    if (std::optional<QList<Promotion>> cached = readCached(language)) co_return *cached;
    const QString asset = m_asset ? m_asset() : QString();
    const std::string bytes = asset.toStdString();
    list = Promotion::parseList(nlohmann::json::parse(bytes), language);
  }
  m_memory[language] = *list;
  nlohmann::ordered_json stored = nlohmann::ordered_json::array();
  for (const Promotion& promotion : *list) stored.push_back(promotion.toJson());
  try {
    if (m_cache.write) m_cache.write(cacheKey(language), stored);
  } catch (...) {
    // A failed write only costs the next offline start its list.
  }
  QList<Promotion> result = *list;
  co_return result;
}

}  // namespace zelk
