#include "features/tray/floating_traffic_model.h"

#include <cmath>

#include "core/mihomo/traffic_stats.h"

namespace zelk {

namespace {

constexpr double kPi = 3.141592653589793;

// The newest value of a series when it is a real positive rate; else 0.
double floatingLastRate(const std::vector<double>& series) {
  if (series.empty()) return 0;
  const double value = series.back();
  return std::isfinite(value) && value > 0 ? value : 0;
}

QString floatingRateText(double mebibytesPerSecond) {
  // Capped below the largest integer a double holds exactly.
  const double bytes = std::min(mebibytesPerSecond * 1024 * 1024, 9e15);
  return TrafficStats::formatRate(static_cast<std::int64_t>(std::llround(bytes)));
}

}  // namespace

double sphereFillBoundary(double x) {
  if (!(x > 0)) return 0;
  if (x >= 1) return 1;
  double lo = -1;
  double hi = 1;
  for (int i = 0; i < 40; ++i) {
    const double c = (lo + hi) / 2;
    const double a = (std::acos(-c) + c * std::sqrt(1 - c * c)) / kPi;
    // An undecided comparison (NaN) moves the upper end.
    if (!(a < x)) {
      hi = c;
    } else {
      lo = c;
    }
  }
  return (lo + hi + 2) / 4;
}

engine::ChannelValue floatingTrafficModel(const QString& closeLabel, bool enabled,
                                          const TrafficHistory& history, WallTime now, MihomoStatus status) {
  const bool connected = status == MihomoStatus::connected;
  bool fresh = false;
  if (connected && history.updatedAt) {
    const auto age = now - *history.updatedAt;
    fresh = age >= std::chrono::microseconds(0) && age <= std::chrono::microseconds(4'000'000);
  }
  const double up = fresh ? floatingLastRate(history.proxiedUp) : 0;
  const double down = fresh ? floatingLastRate(history.proxiedDown) : 0;
  const double m = std::max(up, down);
  // Scaled to the larger rate first, so that two huge rates do not overflow.
  const double uploadFraction = m == 0 ? 0.5 : (up / m) / (down / m + up / m);
  engine::ChannelMap map;
  map.insert("enabled", enabled);
  map.insert("connected", connected);
  map.insert("upload", (QStringLiteral("\u2191 ") + floatingRateText(up)).toStdString());
  map.insert("download", (QStringLiteral("\u2193 ") + floatingRateText(down)).toStdString());
  map.insert("hasTraffic", m > 0);
  map.insert("uploadFraction", static_cast<double>(uploadFraction));
  map.insert("fillBoundary", static_cast<double>(sphereFillBoundary(uploadFraction)));
  map.insert("closeLabel", closeLabel.toStdString());
  return map;
}

}  // namespace zelk
