#pragma once

#include <optional>
#include <unordered_map>
#include <vector>

#include <QHash>
#include <QString>

#include "core/base/clock.h"
#include "features/connections/models/connection.h"

namespace zelk {

// The last 60 samples of routed traffic in MiB/s, oldest first.
struct TrafficHistory {
  static constexpr int kLength = 60;

  std::vector<double> direct;
  std::vector<double> proxied;
  std::vector<double> proxiedUp;
  std::vector<double> proxiedDown;
  std::optional<WallTime> updatedAt;

  static TrafficHistory empty();
  double average() const;
  double peak() const;

  bool operator==(const TrafficHistory&) const = default;
};

// One sample, MiB/s; proxied = proxiedUp + proxiedDown.
struct RoutedTrafficRate {
  double direct = 0;
  double proxied = 0;
  double proxiedUp = 0;
  double proxiedDown = 0;

  bool operator==(const RoutedTrafficRate&) const = default;
};

// Turns successive connection lists into rates by comparing each connection's
// byte counters with the previous list.
class RoutedTrafficSampler {
 public:
  RoutedTrafficRate sample(const ConnectionsSnapshot& snapshot, WallTime at);
  void clear();

 private:
  struct Counters {
    std::int64_t upload = 0;
    std::int64_t download = 0;
  };
  QHash<QString, Counters> m_previous;
  std::optional<WallTime> m_previousAt;
};

// Appends `value`, dropping the oldest entry once 60 or more are held.
std::vector<double> appendSample(const std::vector<double>& values, double value);

}  // namespace zelk
