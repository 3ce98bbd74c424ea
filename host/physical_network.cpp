#include "host/physical_network.h"

#include <algorithm>
#include <limits>

namespace zelk::host {

std::optional<PhysicalNetwork> selectPhysicalNetwork(const std::vector<AdapterRow>& adapters,
                                                     const std::vector<RouteRow>& routes) {
  constexpr std::uint64_t kNoMetric = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t best = kNoMetric;
  std::optional<PhysicalNetwork> result;
  for (const AdapterRow& adapter : adapters) {
    if (!adapter.up || !adapter.hardware) continue;
    if (adapter.interfaceType != kEthernetInterfaceType && adapter.interfaceType != kWirelessInterfaceType)
      continue;
    PhysicalNetwork candidate{adapter.friendlyName, adapter.friendlyName, false, false};
    std::uint64_t metric = kNoMetric;
    for (const RouteRow& route : routes) {
      if (route.luid != adapter.luid || route.prefixLength != 0) continue;
      (route.ipv4 ? candidate.ipv4 : candidate.ipv6) = true;
      const std::uint64_t sum =
          std::uint64_t{route.ipv4 ? adapter.ipv4Metric : adapter.ipv6Metric} + route.metric;
      metric = std::min(metric, sum);
      candidate.signature += "|" + route.nextHop;
    }
    if ((!candidate.ipv4 && !candidate.ipv6) || metric >= best) continue;
    for (const std::string& address : adapter.unicastAddresses) candidate.signature += "|" + address;
    result = std::move(candidate);
    best = metric;
  }
  return result;
}

}  // namespace zelk::host
