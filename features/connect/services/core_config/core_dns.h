#pragma once

#include <vector>

#include <nlohmann/json.hpp>

#include "features/policy/models/rule.h"

namespace zelk {

// The document's "dns" section: fake-IP resolution with resolvers chosen by
// what the policy sends through the proxy.
class CoreDns {
 public:
  // `lanListener`: the LAN listener is on, and DIRECT has no resolvers of its own.
  static nlohmann::ordered_json build(const std::vector<Rule>& rules, bool lanListener = false);

  // The first match rule proxies, or there is none.
  static bool proxiesByDefault(const std::vector<Rule>& rules);
  // Proxies by default, and every direct rule before the first match rule is a
  // geosite or geoip rule for "private" alone.
  static bool isGlobal(const std::vector<Rule>& rules);
};

}  // namespace zelk
