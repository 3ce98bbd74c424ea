#include "core/mihomo/traffic_stats.h"

#include <cmath>
#include <stdexcept>

namespace zelk {

namespace {

std::int64_t member(const nlohmann::ordered_json& map, const char* key) {
  auto it = map.find(key);
  if (it == map.end()) return 0;
  if (!it->is_number()) throw std::invalid_argument(std::string("TrafficStats: \"") + key + "\" is not a number");
  if (it->is_number_float()) return static_cast<std::int64_t>(std::trunc(it->get<double>()));
  if (it->is_number_unsigned()) return static_cast<std::int64_t>(it->get<std::uint64_t>());
  return it->get<std::int64_t>();
}

// Fixed-point with ties rounded up, as the byte texts are shown everywhere.
QString fixed(double value, int decimals) {
  const double scale = std::pow(10.0, decimals);
  const double rounded = std::floor(value * scale + 0.5) / scale;
  return QString::number(rounded, 'f', decimals);
}

}  // namespace

TrafficStats TrafficStats::fromJson(const nlohmann::ordered_json& map) {
  TrafficStats s;
  s.up = member(map, "up");
  s.down = member(map, "down");
  member(map, "upTotal");
  member(map, "downTotal");
  return s;
}

QString TrafficStats::formatTotal(std::int64_t n) {
  if (n < 1024) return QString::number(n) + QStringLiteral(" B");
  const double v = static_cast<double>(n);
  if (n < 1048576) return fixed(v / 1024.0, 1) + QStringLiteral(" KB");
  if (n < 1073741824) return fixed(v / 1048576.0, 1) + QStringLiteral(" MB");
  return fixed(v / 1073741824.0, 2) + QStringLiteral(" GB");
}

QString TrafficStats::formatRate(std::int64_t bytesPerSecond) { return formatTotal(bytesPerSecond) + QStringLiteral("/s"); }

}  // namespace zelk
