#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace zelk::host {

// The two layers where Windows authorises outbound connections.
enum class GuardLayer { ConnectV4, ConnectV6 };

// The permitted executables, named by role: their application ids exist only
// while a filter set is being built.
enum class GuardApp { Core, SharingHelper };

struct GuardAppCondition {
  GuardApp app;
  bool operator==(const GuardAppCondition&) const = default;
};
struct GuardInterfaceCondition {
  std::uint32_t index;
  bool operator==(const GuardInterfaceCondition&) const = default;
};
// A local address of the TUN adapter; IPv4 in host byte order.
struct GuardLocalV4Condition {
  std::uint32_t address;
  bool operator==(const GuardLocalV4Condition&) const = default;
};
struct GuardLocalV6Condition {
  std::array<std::uint8_t, 16> address;
  bool operator==(const GuardLocalV6Condition&) const = default;
};
// A remote range: IPv4 address and mask in host byte order.
struct GuardRemoteV4Condition {
  std::uint32_t address;
  std::uint32_t mask;
  bool operator==(const GuardRemoteV4Condition&) const = default;
};
struct GuardRemoteV6Condition {
  std::array<std::uint8_t, 16> address;
  std::uint8_t prefixLength;
  bool operator==(const GuardRemoteV6Condition&) const = default;
};
struct GuardProtocolCondition {
  std::uint8_t protocol;
  bool operator==(const GuardProtocolCondition&) const = default;
};
struct GuardNoCondition {
  bool operator==(const GuardNoCondition&) const = default;
};

using GuardCondition = std::variant<GuardNoCondition, GuardAppCondition, GuardInterfaceCondition,
                                    GuardLocalV4Condition, GuardLocalV6Condition, GuardRemoteV4Condition,
                                    GuardRemoteV6Condition, GuardProtocolCondition>;

// One filter of the guard's sublayer: inside it the higher weight decides, so
// every permit (11 to 13) outranks the block (1).
struct GuardFilter {
  bool permit = false;
  std::uint8_t weight = 0;
  GuardCondition condition;
  bool operator==(const GuardFilter&) const = default;
};

// A unicast address of the TUN adapter, of either family.
struct GuardAddress {
  bool ipv6 = false;
  std::uint32_t v4 = 0;  // host byte order
  std::array<std::uint8_t, 16> v6{};
  bool operator==(const GuardAddress&) const = default;
};

struct GuardFilterInputs {
  bool sharingHelper = false;              // a second permitted executable exists
  std::uint32_t tunIndex = 0;              // 0: the TUN adapter is unknown, no TUN permits
  std::vector<GuardAddress> tunAddresses;  // the adapter's, in the system's order
  bool blockAll = false;                   // block every protocol, not only UDP
};

// The filters of one layer, in the order they are added: the core (and the
// sharing helper), the TUN adapter's index and local addresses, the local,
// private, link-local and multicast ranges, then the block.
std::vector<GuardFilter> buildGuardFilters(GuardLayer layer, const GuardFilterInputs& inputs);

// One line per filter ("permit 12 local 10.7.0.2"), for logs and tests.
std::string describeGuardFilter(const GuardFilter& filter);

}  // namespace zelk::host
