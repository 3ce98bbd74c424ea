#include "host/guard_filters.h"

#include <cstdio>

namespace zelk::host {

namespace {

constexpr std::uint8_t kAppWeight = 13;
constexpr std::uint8_t kTunWeight = 12;
constexpr std::uint8_t kRangeWeight = 11;
constexpr std::uint8_t kBlockWeight = 1;
constexpr std::uint8_t kUdpProtocol = 17;

constexpr std::uint32_t v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  return (std::uint32_t{a} << 24) | (std::uint32_t{b} << 16) | (std::uint32_t{c} << 8) | d;
}

// Local, private, link-local and multicast destinations stay reachable.
constexpr GuardRemoteV4Condition kOpenRangesV4[] = {
    {v4(0, 0, 0, 0), v4(255, 0, 0, 0)},      {v4(10, 0, 0, 0), v4(255, 0, 0, 0)},
    {v4(127, 0, 0, 0), v4(255, 0, 0, 0)},    {v4(169, 254, 0, 0), v4(255, 255, 0, 0)},
    {v4(172, 16, 0, 0), v4(255, 240, 0, 0)}, {v4(192, 168, 0, 0), v4(255, 255, 0, 0)},
    {v4(224, 0, 0, 0), v4(224, 0, 0, 0)},
};

const GuardRemoteV6Condition kOpenRangesV6[] = {
    {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 128},
    {{0xfc}, 7},
    {{0xfe, 0x80}, 10},
    {{0xff}, 8},
};

std::string guardV4Text(std::uint32_t address) {
  char text[16];
  std::snprintf(text, sizeof text, "%u.%u.%u.%u", address >> 24, (address >> 16) & 0xff,
                (address >> 8) & 0xff, address & 0xff);
  return text;
}

// Full groups, no shortening: the golden tables read the same on every host.
std::string guardV6Text(const std::array<std::uint8_t, 16>& address) {
  std::string text;
  for (std::size_t i = 0; i < address.size(); i += 2) {
    char group[6];
    std::snprintf(group, sizeof group, "%x", (address[i] << 8) | address[i + 1]);
    if (i != 0) text += ':';
    text += group;
  }
  return text;
}

}  // namespace

std::vector<GuardFilter> buildGuardFilters(GuardLayer layer, const GuardFilterInputs& inputs) {
  const bool ipv6 = layer == GuardLayer::ConnectV6;
  std::vector<GuardFilter> filters;
  filters.push_back({true, kAppWeight, GuardAppCondition{GuardApp::Core}});
  if (inputs.sharingHelper) filters.push_back({true, kAppWeight, GuardAppCondition{GuardApp::SharingHelper}});
  if (inputs.tunIndex != 0) {
    filters.push_back({true, kTunWeight, GuardInterfaceCondition{inputs.tunIndex}});
    for (const GuardAddress& address : inputs.tunAddresses) {
      if (address.ipv6 != ipv6) continue;
      if (ipv6) {
        filters.push_back({true, kTunWeight, GuardLocalV6Condition{address.v6}});
      } else {
        filters.push_back({true, kTunWeight, GuardLocalV4Condition{address.v4}});
      }
    }
  }
  if (ipv6) {
    for (const GuardRemoteV6Condition& range : kOpenRangesV6) filters.push_back({true, kRangeWeight, range});
  } else {
    for (const GuardRemoteV4Condition& range : kOpenRangesV4) filters.push_back({true, kRangeWeight, range});
  }
  if (inputs.blockAll) {
    filters.push_back({false, kBlockWeight, GuardNoCondition{}});
  } else {
    filters.push_back({false, kBlockWeight, GuardProtocolCondition{kUdpProtocol}});
  }
  return filters;
}

std::string describeGuardFilter(const GuardFilter& filter) {
  std::string text = filter.permit ? "permit " : "block ";
  text += std::to_string(filter.weight);
  struct Describe {
    std::string operator()(const GuardNoCondition&) const { return ""; }
    std::string operator()(const GuardAppCondition& c) const {
      return c.app == GuardApp::Core ? " app core" : " app sharing-helper";
    }
    std::string operator()(const GuardInterfaceCondition& c) const {
      return " interface " + std::to_string(c.index);
    }
    std::string operator()(const GuardLocalV4Condition& c) const {
      return " local " + guardV4Text(c.address);
    }
    std::string operator()(const GuardLocalV6Condition& c) const {
      return " local " + guardV6Text(c.address);
    }
    std::string operator()(const GuardRemoteV4Condition& c) const {
      return " remote " + guardV4Text(c.address) + " mask " + guardV4Text(c.mask);
    }
    std::string operator()(const GuardRemoteV6Condition& c) const {
      return " remote " + guardV6Text(c.address) + "/" + std::to_string(c.prefixLength);
    }
    std::string operator()(const GuardProtocolCondition& c) const {
      return " protocol " + std::to_string(c.protocol);
    }
  };
  return text + std::visit(Describe{}, filter.condition);
}

}  // namespace zelk::host
