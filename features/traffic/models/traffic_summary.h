#pragma once

#include <cstdint>
#include <vector>

#include <QObject>
#include <QString>

namespace zelk {

// Usage totals in bytes (upload plus download unless the name says otherwise).
struct TrafficSummary {
  std::int64_t monthTotal = 0;
  std::int64_t monthDirect = 0;
  std::int64_t monthProxy = 0;
  std::int64_t totalDirect = 0;
  std::int64_t totalProxy = 0;
  std::int64_t monthLegacy = 0;
  std::int64_t legacyTotalUsed = 0;
  std::int64_t todayProxyUp = 0;
  std::int64_t todayProxyDown = 0;
  std::int64_t todayUp = 0;
  std::int64_t todayDown = 0;
  // The latest usage was measured from the core's connections rather than
  // counted by the core: connections that opened and closed between two
  // readings are missing.
  bool estimated = false;

  bool operator==(const TrafficSummary&) const = default;
};

// One local day of proxied usage, in GiB.
struct TrafficTimelinePoint {
  QString day;  // yyyy-MM-dd
  double proxyUpGb = 0;
  double proxyDownGb = 0;

  bool operator==(const TrafficTimelinePoint&) const = default;
};

struct TrafficTimeline {
  std::vector<TrafficTimelinePoint> points;  // oldest first

  double totalGb() const;
  double peakGb() const;
  double averageGb() const;

  bool operator==(const TrafficTimeline&) const = default;
};

// What the dashboard and the traffic page ask of the usage store: its two
// derived answers and the revision that the usage recorder moves on every
// recorded change.
class TrafficUsageQueries : public QObject {
  Q_OBJECT
 public:
  using QObject::QObject;
  virtual TrafficSummary summary() const = 0;
  virtual TrafficTimeline timeline() const = 0;
  virtual std::uint64_t revision() const = 0;
 signals:
  void revisionChanged();
};

}  // namespace zelk
