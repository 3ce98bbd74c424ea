#include "free_subscriptions/catalog/free_subscription_catalog.h"

#include <limits>
#include <set>

#include <QUrl>

#include "core/api/platform_words.h"
#include "core/storage/secure_storage.h"
#include "core/text/format_error.h"
#include "free_subscriptions/transport/free_subscription_transport.h"

namespace zelk {

namespace {

using Json = nlohmann::ordered_json;

QString textOf(const Json& value) {
  if (value.is_null()) return {};
  if (value.is_string()) return QString::fromStdString(value.get<std::string>()).trimmed();
  return QString::fromStdString(value.dump()).trimmed();
}

// Only a JSON integer that fits a signed 64-bit id and is above 0.
std::optional<std::int64_t> positiveId(const Json& value) {
  if (value.is_number_unsigned()) {
    const auto n = value.get<std::uint64_t>();
    if (n == 0 || n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return std::nullopt;
    return static_cast<std::int64_t>(n);
  }
  if (value.is_number_integer()) {
    const auto n = value.get<std::int64_t>();
    if (n > 0) return n;
  }
  return std::nullopt;
}

bool usableUrl(const QString& text) {
  const QUrl url(text, QUrl::StrictMode);
  if (!url.isValid()) return false;
  const QString scheme = url.scheme().toLower();
  return (scheme == QLatin1String("http") || scheme == QLatin1String("https")) && !url.host().isEmpty();
}

}  // namespace

Json FreeSubscription::toJson() const {
  return Json{{"id", id}, {"name", name.toStdString()}, {"url", url.toStdString()}};
}

std::vector<FreeSubscription> FreeSubscription::parse(const Json& value) {
  if (!value.is_array()) throw FormatError("Invalid subscription catalog");
  std::vector<FreeSubscription> out;
  std::set<std::int64_t> seen;
  for (const Json& element : value) {
    if (!element.is_object()) continue;
    const auto id = positiveId(element.contains("id") ? element["id"] : Json());
    const QString name = element.contains("name") ? textOf(element["name"]) : QString();
    const QString url = element.contains("url") ? textOf(element["url"]) : QString();
    if (!id || name.isEmpty() || !usableUrl(url)) continue;
    if (!seen.insert(*id).second) continue;
    out.push_back(FreeSubscription{*id, name, url});
  }
  return out;
}

FreeSubscriptionCatalog::FreeSubscriptionCatalog(FetchCatalog fetchCatalog, ReadDeviceId readDeviceId,
                                                 Read read, SendEvent sendEvent, Write write, QObject* parent)
    : QObject(parent),
      m_fetchCatalog(std::move(fetchCatalog)),
      m_readDeviceId(std::move(readDeviceId)),
      m_read(std::move(read)),
      m_sendEvent(std::move(sendEvent)),
      m_write(std::move(write)) {
  try {
    Json cached = m_read(QString::fromLatin1(kCatalogKey));
    if (cached.is_null()) cached = Json::array();
    m_entries = FreeSubscription::parse(cached);
  } catch (...) {
    m_entries.clear();
  }
}

FreeSubscriptionCatalog::~FreeSubscriptionCatalog() { *m_alive = false; }

QString FreeSubscriptionCatalog::platform() const { return QString::fromLatin1(kPlatformKey); }

void FreeSubscriptionCatalog::notify() {
  if (!m_disposed) emit changed();
}

void FreeSubscriptionCatalog::dispose() {
  m_disposed = true;
  disconnect(this, &FreeSubscriptionCatalog::changed, nullptr, nullptr);
}

SharedResult<> FreeSubscriptionCatalog::refresh() {
  if (m_refresh) return *m_refresh;
  SharedResult<> run = SharedResult<>::run(refreshCatalog());
  if (run.isDone()) return run;
  m_refresh = run;
  run.onDone([this, alive = std::weak_ptr<bool>(m_alive), run] {
    if (alive.expired() || !m_refresh || !(*m_refresh == run)) return;
    m_refresh.reset();
  });
  return run;
}

QCoro::Task<> FreeSubscriptionCatalog::refreshCatalog() {
  std::weak_ptr<bool> alive = m_alive;
  m_loading = true;
  m_error.clear();
  notify();
  try {
    SharedResult<Json> fetching = m_fetchCatalog();
    const Json fetched = co_await fetching;
    if (alive.expired()) co_return;
    std::vector<FreeSubscription> parsed = FreeSubscription::parse(fetched);
    Json cache = Json::array();
    for (const FreeSubscription& entry : parsed) cache.push_back(entry.toJson());
    SharedResult<> writing = m_write(QString::fromLatin1(kCatalogKey), cache);
    co_await writing;
    if (alive.expired()) co_return;
    m_entries = std::move(parsed);
  } catch (const FreeServiceNotConfigured&) {
    if (alive.expired()) co_return;
    m_error = QStringLiteral("unconfigured");
  } catch (...) {
    if (alive.expired()) co_return;
    m_error = QStringLiteral("catalog");
  }
  m_loading = false;
  notify();
  flush();
}

Json FreeSubscriptionCatalog::pending() const {
  Json out = Json::array();
  Json stored;
  try {
    stored = m_read(QString::fromLatin1(kOutboxKey));
  } catch (...) {
    return out;
  }
  if (!stored.is_array()) return out;
  for (const Json& element : stored) {
    if (element.is_object()) out.push_back(element);
  }
  return out;
}

SharedResult<> FreeSubscriptionCatalog::mutate(std::function<Json(Json pending)> change) {
  std::weak_ptr<bool> alive = m_alive;
  return m_outbox.run([this, alive, change = std::move(change)]() -> QCoro::Task<> {
    if (alive.expired()) co_return;
    // Re-read at the moment the step runs: the other writer may have landed.
    Json next = change(pending());
    SharedResult<> writing = m_write(QString::fromLatin1(kOutboxKey), next);
    co_await writing;
  });
}

SharedResult<> FreeSubscriptionCatalog::flush() {
  if (m_flush) return *m_flush;
  SharedResult<> run = SharedResult<>::run(flushPending());
  if (run.isDone()) return run;
  m_flush = run;
  run.onDone([this, alive = std::weak_ptr<bool>(m_alive), run] {
    if (alive.expired() || !m_flush || !(*m_flush == run)) return;
    m_flush.reset();
  });
  return run;
}

QCoro::Task<> FreeSubscriptionCatalog::flushPending() {
  std::weak_ptr<bool> alive = m_alive;
  const Json events = pending();
  try {
    for (const Json& event : events) {
      if (alive.expired() || m_disposed) co_return;
      SharedResult<> sending = m_sendEvent(event);
      co_await sending;
      if (alive.expired()) co_return;
      const Json eventId = event.contains("event_id") ? event["event_id"] : Json();
      SharedResult<> removing = mutate([eventId](Json list) {
        Json kept = Json::array();
        for (Json& item : list) {
          if (!(item.contains("event_id") && item["event_id"] == eventId)) kept.push_back(std::move(item));
        }
        return kept;
      });
      co_await removing;
      if (alive.expired()) co_return;
    }
  } catch (...) {
    // The rest stays stored for the next flush.
  }
}

SharedResult<std::map<std::int64_t, FreeImportResult>> FreeSubscriptionCatalog::importEntries(
    std::vector<FreeSubscription> entries, ExistingUrls existingUrls, OnResult onResult,
    ImportSubscription importSubscription) {
  using Results = std::map<std::int64_t, FreeImportResult>;
  if (m_importing) return SharedResult<Results>::completed({});
  return SharedResult<Results>::run(importRun(std::move(entries), std::move(existingUrls),
                                              std::move(onResult), std::move(importSubscription)));
}

QCoro::Task<std::map<std::int64_t, FreeImportResult>> FreeSubscriptionCatalog::importRun(
    std::vector<FreeSubscription> entries, ExistingUrls existingUrls, OnResult onResult,
    ImportSubscription importSubscription) {
  std::weak_ptr<bool> alive = m_alive;
  std::map<std::int64_t, FreeImportResult> results;
  m_importing = true;
  notify();
  try {
    for (const FreeSubscription& entry : entries) {
      FreeImportResult result{FreeImportStatus::failed, 0};
      bool exists = false;
      bool added = false;
      try {
        SharedResult<QStringList> listing = existingUrls();
        const QStringList urls = co_await listing;
        if (alive.expired()) co_return results;
        const QString wanted = entry.url.trimmed();
        for (const QString& url : urls) {
          if (url.trimmed() == wanted) exists = true;
        }
        if (exists) {
          result = FreeImportResult{FreeImportStatus::existing, 0};
        } else {
          SharedResult<std::int64_t> importing = importSubscription(entry);
          const std::int64_t count = co_await importing;
          if (alive.expired()) co_return results;
          if (count < 1) throw std::runtime_error("No supported nodes");
          result = FreeImportResult{FreeImportStatus::added, count};
          added = true;
        }
      } catch (...) {
        if (alive.expired()) co_return results;
        result = FreeImportResult{FreeImportStatus::failed, 0};
      }
      if (added) {
        try {
          QCoro::Task<> queued = queueEvent(entry.id, result.nodeCount);
          co_await queued;
          if (alive.expired()) co_return results;
          flush();
        } catch (...) {
          if (alive.expired()) co_return results;
          m_error = QStringLiteral("report");
        }
      }
      results[entry.id] = result;
      if (onResult) onResult(entry.id, result);
    }
  } catch (...) {
    if (!alive.expired()) {
      m_importing = false;
      notify();
    }
    throw;
  }
  m_importing = false;
  notify();
  co_return results;
}

QCoro::Task<> FreeSubscriptionCatalog::queueEvent(std::int64_t id, std::int64_t nodeCount) {
  std::weak_ptr<bool> alive = m_alive;
  SharedResult<QString> reading = m_readDeviceId();
  const QString deviceId = co_await reading;
  if (alive.expired()) co_return;
  Json event{{"subscription_id", id},
             {"platform", kPlatformKey},
             {"install_id", deviceId.toStdString()},
             {"event_id", makeUuidV4().toStdString()},
             {"node_count", nodeCount}};
  SharedResult<> appending = mutate([event](Json list) {
    list.push_back(event);
    // A long outage must not grow the stored outbox without end.
    while (list.size() > static_cast<std::size_t>(kOutboxLimit)) list.erase(list.begin());
    return list;
  });
  co_await appending;
}

}  // namespace zelk
