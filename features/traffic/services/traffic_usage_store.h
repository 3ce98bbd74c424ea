#pragma once

#include <cstdint>
#include <vector>

#include <QHash>
#include <QString>

#include <qcoro/qcorotask.h>
#include <nlohmann/json.hpp>

#include "core/base/clock.h"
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
// It keeps no cache: every operation reads the stored document anew, and it is
// the only writer of its key.
class TrafficUsageStore {
 public:
  static constexpr const char* kStorageKey = "desktop_traffic_usage_v2";
  static constexpr const char* kEarlierStorageKey = "desktop_traffic_usage_v1";
  static constexpr int kRetainedDays = 90;
  static constexpr int kTopNodes = 20;

  TrafficUsageStore(AppStorage& storage, Clock& clock);

  // Adds what the core's per-outbound counters grew since the last accepted
  // reading; true when a counter of the record grew. A failed write reaches
  // the caller and leaves the record as it was.
  QCoro::Task<bool> recordSnapshot(nlohmann::ordered_json snapshot, TrafficNodeIdentities identities);
  TrafficSummary summary() const;
  // The seven local calendar days up to today, oldest first.
  TrafficTimeline timeline() const;
  // This month's nodes by proxied bytes, largest first, at most 20.
  std::vector<TrafficUsageItem> topNodes() const;
  // Empties every day's node breakdown; the day and all-time totals stay.
  QCoro::Task<> resetNodeRanking();

  // The document as stored, with the earlier format taken over under "legacy".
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
  // Puts the document unless it equals the stored one.
  QCoro::Task<> write(const nlohmann::ordered_json& document);

  AppStorage& m_storage;
  Clock& m_clock;
};

}  // namespace zelk
