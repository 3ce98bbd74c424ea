#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zelk::host {

// One network adapter as the system lists it.
struct AdapterRow {
  std::uint64_t luid = 0;
  std::string friendlyName;  // UTF-8
  bool up = false;
  std::uint32_t interfaceType = 0;  // 6 Ethernet, 71 IEEE 802.11
  bool hardware = false;            // a real device; virtual and TUN adapters have none
  std::uint32_t ipv4Metric = 0;
  std::uint32_t ipv6Metric = 0;
  std::vector<std::string> unicastAddresses;  // text forms, in the system's order
};

// One row of the system's route table.
struct RouteRow {
  std::uint64_t luid = 0;
  std::uint8_t prefixLength = 0;  // 0: a default route
  bool ipv4 = false;
  std::uint32_t metric = 0;
  std::string nextHop;  // text form
};

struct PhysicalNetwork {
  std::string name;
  // The name, every default route's next hop and every unicast address, each
  // after a "|": any change of network, gateway or address changes it.
  std::string signature;
  bool ipv4 = false;
  bool ipv6 = false;
  bool operator==(const PhysicalNetwork&) const = default;
};

inline constexpr std::uint32_t kEthernetInterfaceType = 6;
inline constexpr std::uint32_t kWirelessInterfaceType = 71;

// The physical Ethernet or Wi-Fi adapter that is up and has the default route
// with the smallest interface metric plus route metric; among equals the one
// listed first. Nothing when no such adapter has a default route.
std::optional<PhysicalNetwork> selectPhysicalNetwork(const std::vector<AdapterRow>& adapters,
                                                     const std::vector<RouteRow>& routes);

}  // namespace zelk::host
