#pragma once

#include <nlohmann/json.hpp>

#include "core/base/shared_result.h"

namespace zelk {

// The outside service that runs the tunnels in service mode, reached through
// its tool.
class SharingBackgroundService {
 public:
  virtual ~SharingBackgroundService() = default;
  virtual SharedResult<> install() = 0;
  virtual SharedResult<> remove() = 0;
  virtual SharedResult<nlohmann::ordered_json> status() = 0;
  virtual SharedResult<> configure(const nlohmann::ordered_json& settings) = 0;
};

}  // namespace zelk
