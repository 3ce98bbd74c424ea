#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include <QObject>
#include <QString>
#include <QStringList>
#include <nlohmann/json.hpp>

#include "core/base/serial_chain.h"
#include "core/base/shared_result.h"

namespace zelk {

// One entry of the maker's free-subscription catalog.
struct FreeSubscription {
  std::int64_t id = 0;
  QString name;
  QString url;

  nlohmann::ordered_json toJson() const;
  // The usable entries of a fetched or cached list, first of each id; throws
  // FormatError "Invalid subscription catalog" when the value is no list.
  static std::vector<FreeSubscription> parse(const nlohmann::ordered_json& value);
  bool operator==(const FreeSubscription&) const = default;
};

enum class FreeImportStatus { added, existing, failed };

struct FreeImportResult {
  FreeImportStatus status = FreeImportStatus::failed;
  std::int64_t nodeCount = 0;
  bool operator==(const FreeImportResult&) const = default;
};

// The free catalog, its cache in the settings box, the import of chosen
// entries, and the durable outbox of import events for the maker's API. Every
// outside need comes in as a function.
class FreeSubscriptionCatalog : public QObject {
  Q_OBJECT
 public:
  using FetchCatalog = std::function<SharedResult<nlohmann::ordered_json>()>;
  using ReadDeviceId = std::function<SharedResult<QString>()>;
  // The stored value under a key of the settings box, null when absent.
  using Read = std::function<nlohmann::ordered_json(const QString& key)>;
  using SendEvent = std::function<SharedResult<>(const nlohmann::ordered_json& event)>;
  using Write = std::function<SharedResult<>(const QString& key, const nlohmann::ordered_json& list)>;

  using ExistingUrls = std::function<SharedResult<QStringList>()>;
  using OnResult = std::function<void(std::int64_t id, const FreeImportResult& result)>;
  using ImportSubscription = std::function<SharedResult<std::int64_t>(const FreeSubscription& entry)>;

  static constexpr const char* kCatalogKey = "free_subscriptions.catalog.v1";
  static constexpr const char* kOutboxKey = "free_subscriptions.outbox.v1";
  // Events wait here while the maker's API is down; the oldest go first.
  static constexpr int kOutboxLimit = 100;

  FreeSubscriptionCatalog(FetchCatalog fetchCatalog, ReadDeviceId readDeviceId, Read read,
                          SendEvent sendEvent, Write write, QObject* parent = nullptr);
  ~FreeSubscriptionCatalog() override;

  const std::vector<FreeSubscription>& entries() const { return m_entries; }
  bool loading() const { return m_loading; }
  bool importing() const { return m_importing; }
  // "catalog", "report" or "unconfigured" (the maker's service is not set
  // up: no refresh can help), or empty.
  const QString& error() const { return m_error; }
  QString platform() const;

  // Never fail; a running one is shared.
  SharedResult<> refresh();
  SharedResult<> flush();
  SharedResult<std::map<std::int64_t, FreeImportResult>> importEntries(std::vector<FreeSubscription> entries,
                                                                       ExistingUrls existingUrls,
                                                                       OnResult onResult,
                                                                       ImportSubscription importSubscription);
  void dispose();
  bool isDisposed() const { return m_disposed; }

 signals:
  void changed();

 private:
  QCoro::Task<> refreshCatalog();
  QCoro::Task<> flushPending();
  QCoro::Task<std::map<std::int64_t, FreeImportResult>> importRun(std::vector<FreeSubscription> entries,
                                                                  ExistingUrls existingUrls,
                                                                  OnResult onResult,
                                                                  ImportSubscription importSubscription);
  QCoro::Task<> queueEvent(std::int64_t id, std::int64_t nodeCount);
  SharedResult<> mutate(std::function<nlohmann::ordered_json(nlohmann::ordered_json pending)> change);
  nlohmann::ordered_json pending() const;
  void notify();

  FetchCatalog m_fetchCatalog;
  ReadDeviceId m_readDeviceId;
  Read m_read;
  SendEvent m_sendEvent;
  Write m_write;

  std::vector<FreeSubscription> m_entries;
  bool m_loading = false;
  bool m_importing = false;
  bool m_disposed = false;
  QString m_error;
  std::optional<SharedResult<>> m_refresh;
  std::optional<SharedResult<>> m_flush;
  SerialChain m_outbox;
  std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

}  // namespace zelk
