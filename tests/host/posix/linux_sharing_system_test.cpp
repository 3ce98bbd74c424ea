#include <gtest/gtest.h>

#include "host/posix/linux_sharing_system.h"

namespace zelk::host::posix {
namespace {

using engine::ChannelMap;

const QByteArray kV4Header =
    "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";

QByteArray v4Default(const char* device, const char* gateway, int metric) {
  return QByteArray(device) + "\t00000000\t" + gateway + "\t0003\t0\t0\t" + QByteArray::number(metric) +
         "\t00000000\t0\t0\t0\n";
}

QByteArray v6Default(const char* device, const char* nextHop, const char* metricHex,
                     const char* flags = "00000003") {
  return QByteArray(32, '0') + " 00 " + QByteArray(32, '0') + " 00 " + nextHop + " " + metricHex +
         " 00000001 00000000 " + flags + " " + device + "\n";
}

const char* kLinkLocalHop = "fe800000000000000000000000000001";

NetworkAdapter adapter(const char* name, std::vector<std::string> addresses = {}, bool physical = true,
                       bool up = true) {
  return {name, physical, up, std::move(addresses)};
}

TEST(PhysicalNetwork, PicksTheBestPhysicalDefaultRoute) {
  // 192.168.1.1 and 10.0.0.1 as the kernel prints them.
  const QByteArray ethernet = v4Default("eth0", "0101A8C0", 100);
  const QByteArray wifi = v4Default("wlan0", "0100000A", 600);
  struct Case {
    const char* name;
    std::vector<NetworkAdapter> adapters;
    QByteArray v4, v6;
    ChannelMap expected;
  };
  const Case cases[] = {
      {"lower metric wins",
       {adapter("wlan0", {"10.0.0.5"}), adapter("eth0", {"192.168.1.20", "fe80::2"})},
       kV4Header + wifi + ethernet,
       {},
       {{"name", "eth0"},
        {"signature", "eth0|192.168.1.1|192.168.1.20|fe80::2"},
        {"ipv4", true},
        {"ipv6", false}}},
      {"equal metrics keep the adapter listed first",
       {adapter("wlan0"), adapter("eth0")},
       kV4Header + v4Default("eth0", "0101A8C0", 5) + v4Default("wlan0", "0100000A", 5),
       {},
       {{"name", "wlan0"}, {"signature", "wlan0|10.0.0.1"}, {"ipv4", true}, {"ipv6", false}}},
      {"IPv6 default routes count and sign",
       {adapter("eth0", {"2001:db8::5"})},
       kV4Header + ethernet,
       v6Default("eth0", kLinkLocalHop, "00000400"),
       {{"name", "eth0"},
        {"signature", "eth0|192.168.1.1|fe80::1|2001:db8::5"},
        {"ipv4", true},
        {"ipv6", true}}},
      {"IPv6 only",
       {adapter("eth0")},
       kV4Header,
       v6Default("eth0", kLinkLocalHop, "00000400"),
       {{"name", "eth0"}, {"signature", "eth0|fe80::1"}, {"ipv4", false}, {"ipv6", true}}},
      // A TUN adapter with a better route is virtual and never chosen.
      {"virtual adapters drop out",
       {adapter("Zelk", {"198.18.0.1"}, false), adapter("eth0")},
       kV4Header + v4Default("Zelk", "00000000", 0) + ethernet,
       {},
       {{"name", "eth0"}, {"signature", "eth0|192.168.1.1"}, {"ipv4", true}, {"ipv6", false}}},
      {"an adapter that is down drops out", {adapter("eth0", {}, true, false)}, kV4Header + ethernet, {}, {}},
      {"no default route, no network",
       {adapter("eth0", {"192.168.1.20"})},
       kV4Header + "eth0\t0001A8C0\t00000000\t0001\t0\t0\t100\t00FFFFFF\t0\t0\t0\n",
       {},
       {}},
      {"the loopback's reject default is no route",
       {adapter("eth0")},
       kV4Header,
       v6Default("eth0", kLinkLocalHop, "ffffffff", "00200200"),
       {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(engine::ChannelValue(choosePhysicalNetwork(c.adapters, c.v4, c.v6)),
              engine::ChannelValue(c.expected))
        << c.name << ": " << engine::describe(choosePhysicalNetwork(c.adapters, c.v4, c.v6));
  }
}

TEST(PhysicalNetwork, NoBackgroundServiceOnThisSystem) {
  EXPECT_EQ(LinuxSharingSystem().backgroundServiceInstalled(), std::optional<bool>(false));
}

}  // namespace
}  // namespace zelk::host::posix
