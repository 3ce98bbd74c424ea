/*
 * Turns successive connection lists into traffic rates and does the arithmetic on the rolling rate
 * history. The sampler keeps the counters and time of the previous list, so a rate needs two calls
 * with an advancing clock. The history functions keep no state of their own and work only on the
 * vectors they are given.
 */
#include "features/traffic/models/traffic_history.h"

#include <algorithm>

namespace zelk {

namespace {
constexpr double kMiB = 1048576.0;
}

// Series start at full length, so the average divides by 60 at once: 59 zeros and one 6 MiB/s
// sample give 0.1.
TrafficHistory TrafficHistory::empty() {
  const std::vector<double> zeros(kLength, 0.0);
  return TrafficHistory{zeros, zeros, zeros, zeros, std::nullopt};
}

double TrafficHistory::average() const {
  if (direct.empty()) return 0;
  double sum = 0;
  for (std::size_t i = 0; i < direct.size(); ++i) sum += direct[i] + (i < proxied.size() ? proxied[i] : 0);
  return sum / static_cast<double>(direct.size());
}

double TrafficHistory::peak() const {
  double peak = 0;
  for (std::size_t i = 0; i < direct.size(); ++i) {
    peak = std::max(peak, direct[i] + (i < proxied.size() ? proxied[i] : 0));
  }
  return peak;
}

std::vector<double> appendSample(const std::vector<double>& values, double value) {
  std::vector<double> next;
  next.reserve(TrafficHistory::kLength);
  // The extra 1 makes room for the new value: 59 held drops none, 60 drops 1, 75 drops 16.
  const std::size_t drop =
      values.size() >= TrafficHistory::kLength ? values.size() - TrafficHistory::kLength + 1 : 0;
  next.insert(next.end(), values.begin() + static_cast<std::ptrdiff_t>(drop), values.end());
  next.push_back(value);
  return next;
}

RoutedTrafficRate RoutedTrafficSampler::sample(const ConnectionsSnapshot& snapshot, WallTime at) {
  double seconds = 0;
  if (m_previousAt) {
    seconds = static_cast<double>(
                  std::chrono::duration_cast<std::chrono::milliseconds>(at - *m_previousAt).count()) /
              1000.0;
  }
  // Sums in double: counters near the 64-bit limit must not overflow when added.
  double directSum = 0;
  double upSum = 0;
  double downSum = 0;
  QHash<QString, Counters> current;
  current.reserve(static_cast<qsizetype>(snapshot.connections.size()));
  for (const Connection& c : snapshot.connections) {
    if (c.id.isEmpty()) continue;
    current.insert(c.id, Counters{c.upload, c.download});
    // The first call, or a clock that stood still or went back, only stores a baseline.
    if (seconds <= 0) continue;
    auto previous = m_previous.constFind(c.id);
    // A connection first seen now has no earlier counters to subtract, so its bytes so far are not
    // counted.
    if (previous == m_previous.constEnd()) continue;
    const double upDelta = static_cast<double>(c.upload) - static_cast<double>(previous->upload);
    const double downDelta = static_cast<double>(c.download) - static_cast<double>(previous->download);
    const double up = upDelta < 1 ? 0 : upDelta;
    const double down = downDelta > 0 ? downDelta : 0;
    const QString outbound = c.outbound();
    const QString upper = outbound.toUpper();
    if (upper == QLatin1String("DIRECT")) {
      directSum += up + down;
      continue;
    }
    if (c.isRejected() || outbound == QStringLiteral("\u2014") || upper.startsWith(QLatin1String("REJECT")))
      continue;
    downSum += down;
    upSum += up;
  }
  // Replacing the whole map forgets connections that have closed.
  m_previous = std::move(current);
  m_previousAt = at;
  if (seconds <= 0) return {};
  // 4 MiB gained over 2 s gives 2 MiB/s.
  return RoutedTrafficRate{directSum / kMiB / seconds, (upSum + downSum) / kMiB / seconds,
                           upSum / kMiB / seconds, downSum / kMiB / seconds};
}

void RoutedTrafficSampler::clear() {
  m_previous.clear();
  m_previousAt.reset();
}

}  // namespace zelk
