/*
 * Reduces loosely typed JSON values to a 64-bit integer or a text, without throwing on a number
 * out of range or a string that is not valid UTF-8.
 */
#include "features/nodes/models/json_values.h"

#include <cmath>
#include <limits>

namespace zelk::jsonvalue {

std::int64_t truncate(const nlohmann::ordered_json& number) {
  if (number.is_number_integer()) {
    if (number.is_number_unsigned()) {
      const auto u = number.get<std::uint64_t>();
      return u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                 ? std::numeric_limits<std::int64_t>::max()
                 : static_cast<std::int64_t>(u);
    }
    return number.get<std::int64_t>();
  }
  const double d = std::trunc(number.get<double>());
  if (std::isnan(d)) return 0;
  // 9.2233720368547758e18 is 2^63, one above the largest int64. Both bounds must be tested before
  // the cast, which is undefined outside the range: 1e300 gives the maximum, -2.7 gives -2.
  if (d >= 9.2233720368547758e18) return std::numeric_limits<std::int64_t>::max();
  if (d <= -9.2233720368547758e18) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(d);
}

std::string textOf(const nlohmann::ordered_json& value) {
  if (value.is_string()) return value.get_ref<const std::string&>();
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace zelk::jsonvalue
