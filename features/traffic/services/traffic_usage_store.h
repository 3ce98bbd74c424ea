#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <QHash>
#include <QString>

#include <qcoro/qcorotask.h>
#include <nlohmann/json.hpp>

#include "core/base/clock.h"
#include "core/base/shared_result.h"
#include "core/mihomo/outbound_traffic_estimate.h"
#include "core/storage/box.h"
#include "features/traffic/models/traffic_summary.h"

namespace zelk {

class AppStorage;

// What the recorder knows of the node behind a core outbound name.
struct TrafficNodeIdentity {
  QString key;
  QString name;
  QString country;  // two-letter code, may be empty
};

// One row of the node ranking: the node's proxied bytes of the current month.
struct TrafficUsageItem {
  QString name;
  std::int64_t bytes = 0;
  QString country;

  bool operator==(const TrafficUsageItem&) const = default;
};

// Outbound name (as the core reports it) to the node behind it.
using TrafficNodeIdentities = QHash<QString, TrafficNodeIdentity>;

// The record of daily direct and proxied usage, per node, in the settings box.
// It is the only writer of its key. The document (up to some 800 KB with 90
// days of 50 nodes) is kept in memory and written back at most once per write
// window rather than on every 2-second reading: a crash loses at most the
// last window's usage, while the ranking reset and the store's end (the
// shut-down's "providers" step, before the box closes) write at once. A write
// of the key by anyone else replaces the kept document.
class TrafficUsageStore {
 public:
  static constexpr const char* kStorageKey = "desktop_traffic_usage_v2";
  static constexpr const char* kEarlierStorageKey = "desktop_traffic_usage_v1";
  static constexpr int kRetainedDays = 90;
  static constexpr int kTopNodes = 20;
  // How long recorded usage may wait in memory before it is written.
  static constexpr Millis kWriteWindow{60'000};

  TrafficUsageStore(AppStorage& storage, Clock& clock);
  // Starts the write of pending usage; the box closes only after it landed.
  ~TrafficUsageStore();
  TrafficUsageStore(const TrafficUsageStore&) = delete;
  TrafficUsageStore& operator=(const TrafficUsageStore&) = delete;

  // Adds what the core's per-outbound counters grew since the last accepted
  // reading; true when a counter of the record grew. An answer without the
  // core's counters (a stock mihomo) is measured by its connections instead. The change is written
  // with the next write window; a failed write is tried again a window later.
  QCoro::Task<bool> recordSnapshot(nlohmann::ordered_json snapshot, TrafficNodeIdentities identities);
  TrafficSummary summary() const;
  // The seven local calendar days up to today, oldest first.
  TrafficTimeline timeline() const;
  // This month's nodes by proxied bytes, largest first, at most 20.
  std::vector<TrafficUsageItem> topNodes() const;
  // Empties every day's node breakdown; the day and all-time totals stay.
  // Written at once: a failed write reaches the caller and undoes the reset.
  QCoro::Task<> resetNodeRanking();
  // Writes pending usage now; a failure reaches the caller and the usage
  // stays pending.
  QCoro::Task<> flush();
  bool hasPendingWrite() const { return m_dirty; }

  // The document (pending usage included), with the earlier format taken
  // over under "legacy".
  nlohmann::ordered_json read() const;

  static QString dayKey(WallTime time);
  static QString monthPrefix(WallTime time);
  // Keeps the newest 90 day keys.
  static void retainRecent(nlohmann::ordered_json& days);
  // Lenient reading: a number truncated (and held inside 64 bits), anything else 0.
  static std::int64_t readInt(const nlohmann::ordered_json* value);
  // Lenient reading: a map copied, anything else an empty map.
  static nlohmann::ordered_json readMap(const nlohmann::ordered_json* value);

 private:
  nlohmann::ordered_json readStored() const;
  // "legacy" made from the earlier format's record.
  nlohmann::ordered_json takenOver() const;
  const nlohmann::ordered_json& document() const;
  void markDirty();
  // Puts the kept document into the box (memory at once, the file later).
  SharedResult<> startWrite();
  void onWindowEnd();

  AppStorage& m_storage;
  Clock& m_clock;
  mutable std::optional<nlohmann::ordered_json> m_document;
  mutable bool m_legacyStored = false;  // the box holds "legacy": it is fixed
  bool m_dirty = false;
  int m_writesInFlight = 0;
  std::unique_ptr<Timer> m_window;
  OutboundTrafficEstimate m_estimate;
  BoxWatch m_watch;
  BoxWatch m_earlierWatch;
  std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

}  // namespace zelk
