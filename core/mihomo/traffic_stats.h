#pragma once

#include <cstdint>

#include <QString>

#include <nlohmann/json.hpp>

namespace zelk {

// One sample of the core's traffic rates, in bytes per second.
struct TrafficStats {
  std::int64_t up = 0;
  std::int64_t down = 0;

  static TrafficStats zero() { return {}; }
  // "up"/"down" with the fraction dropped, 0 when absent; "upTotal" and
  // "downTotal" are checked but not kept. A non-number in any of them throws.
  static TrafficStats fromJson(const nlohmann::ordered_json& map);

  static QString formatTotal(std::int64_t bytes);
  static QString formatRate(std::int64_t bytesPerSecond);

  bool operator==(const TrafficStats&) const = default;
};

}  // namespace zelk
