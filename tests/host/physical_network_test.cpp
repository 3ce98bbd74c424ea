#include <gtest/gtest.h>

#include "host/physical_network.h"

namespace zelk::host {
namespace {

AdapterRow adapter(std::uint64_t luid, const char* name, std::uint32_t type, std::uint32_t metric) {
  AdapterRow row;
  row.luid = luid;
  row.friendlyName = name;
  row.up = true;
  row.interfaceType = type;
  row.hardware = true;
  row.ipv4Metric = metric;
  row.ipv6Metric = metric;
  row.unicastAddresses = {"192.168.1." + std::to_string(luid)};
  return row;
}

RouteRow defaultRoute(std::uint64_t luid, bool ipv4, std::uint32_t metric, const char* nextHop) {
  return {luid, 0, ipv4, metric, nextHop};
}

TEST(PhysicalNetwork, PicksTheSmallestMetricSumAmongPhysicalAdaptersUp) {
  const AdapterRow ethernet = adapter(1, "Ethernet", kEthernetInterfaceType, 25);
  const AdapterRow wifi = adapter(2, "Wi-Fi", kWirelessInterfaceType, 35);
  AdapterRow tun = adapter(3, "zelk-tun", kEthernetInterfaceType, 5);
  tun.hardware = false;
  AdapterRow down = adapter(4, "Spare", kEthernetInterfaceType, 1);
  down.up = false;
  const AdapterRow loopback = adapter(5, "Loopback", 24, 1);
  const RouteRow ethernetRoute = defaultRoute(1, true, 0, "192.168.1.254");
  const RouteRow wifiRoute = defaultRoute(2, true, 0, "192.168.2.254");

  struct Case {
    const char* name;
    std::vector<AdapterRow> adapters;
    std::vector<RouteRow> routes;
    std::optional<std::string> expected;  // the chosen name
  };
  const Case cases[] = {
      {"25+0 beats 35+0", {wifi, ethernet}, {wifiRoute, ethernetRoute}, "Ethernet"},
      {"route metric counts", {ethernet, wifi}, {defaultRoute(1, true, 20, "g"), wifiRoute}, "Wi-Fi"},
      {"a tie keeps the first listed",
       {wifi, adapter(1, "Ethernet", 6, 35)},
       {ethernetRoute, wifiRoute},
       "Wi-Fi"},
      {"no default route is never chosen",
       {ethernet, wifi},
       {{1, 24, true, 0, "0.0.0.0"}, wifiRoute},
       "Wi-Fi"},
      {"virtual, down and other types drop out",
       {tun, down, loopback, wifi},
       {defaultRoute(3, true, 0, "t"), defaultRoute(4, true, 0, "d"), defaultRoute(5, true, 0, "l"),
        wifiRoute},
       "Wi-Fi"},
      {"nothing with a default route", {ethernet}, {}, std::nullopt},
  };
  for (const Case& c : cases) {
    const std::optional<PhysicalNetwork> chosen = selectPhysicalNetwork(c.adapters, c.routes);
    EXPECT_EQ(chosen ? std::optional(chosen->name) : std::nullopt, c.expected) << c.name;
  }
}

TEST(PhysicalNetwork, SignatureListsEveryGatewayThenEveryAddress) {
  AdapterRow ethernet = adapter(1, "Ethernet", kEthernetInterfaceType, 25);
  ethernet.ipv6Metric = 5;
  ethernet.unicastAddresses = {"192.168.1.10", "fe80::1", ""};
  const std::vector<RouteRow> routes = {
      defaultRoute(1, true, 0, "192.168.1.254"),
      {1, 24, true, 0, "0.0.0.0"},  // on-link, not a default route
      defaultRoute(1, false, 0, "fe80::254"),
      defaultRoute(2, true, 0, "10.0.0.1"),  // another adapter's
  };
  EXPECT_EQ(
      selectPhysicalNetwork({ethernet}, routes),
      (PhysicalNetwork{"Ethernet", "Ethernet|192.168.1.254|fe80::254|192.168.1.10|fe80::1|", true, true}));

  const std::vector<RouteRow> onlyV6 = {defaultRoute(1, false, 0, "fe80::254")};
  EXPECT_EQ(selectPhysicalNetwork({ethernet}, onlyV6),
            (PhysicalNetwork{"Ethernet", "Ethernet|fe80::254|192.168.1.10|fe80::1|", false, true}));
}

}  // namespace
}  // namespace zelk::host
