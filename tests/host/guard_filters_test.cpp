#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host/guard_filters.h"

namespace zelk::host {
namespace {

std::vector<std::string> describe(GuardLayer layer, const GuardFilterInputs& inputs) {
  std::vector<std::string> lines;
  for (const GuardFilter& filter : buildGuardFilters(layer, inputs))
    lines.push_back(describeGuardFilter(filter));
  return lines;
}

const std::vector<std::string> kRangesV4 = {
    "permit 11 remote 0.0.0.0 mask 255.0.0.0",      "permit 11 remote 10.0.0.0 mask 255.0.0.0",
    "permit 11 remote 127.0.0.0 mask 255.0.0.0",    "permit 11 remote 169.254.0.0 mask 255.255.0.0",
    "permit 11 remote 172.16.0.0 mask 255.240.0.0", "permit 11 remote 192.168.0.0 mask 255.255.0.0",
    "permit 11 remote 224.0.0.0 mask 224.0.0.0",
};
const std::vector<std::string> kRangesV6 = {
    "permit 11 remote 0:0:0:0:0:0:0:1/128",
    "permit 11 remote fc00:0:0:0:0:0:0:0/7",
    "permit 11 remote fe80:0:0:0:0:0:0:0/10",
    "permit 11 remote ff00:0:0:0:0:0:0:0/8",
};

std::vector<std::string> joined(std::vector<std::string> head, const std::vector<std::string>& ranges,
                                const std::string& block) {
  head.insert(head.end(), ranges.begin(), ranges.end());
  head.push_back(block);
  return head;
}

GuardAddress v4Address(std::uint32_t address) { return {false, address, {}}; }
GuardAddress v6Address(std::array<std::uint8_t, 16> address) { return {true, 0, address}; }

TEST(GuardFilters, GoldenTablesPerLayer) {
  // A TUN adapter (index 7) with two IPv4 addresses and one IPv6 address, and
  // an unrelated address of the other family listed in between.
  GuardFilterInputs tun;
  tun.sharingHelper = true;
  tun.tunIndex = 7;
  tun.tunAddresses = {v4Address(0x0A070002), v6Address({0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}),
                      v4Address(0x0A070003)};
  GuardFilterInputs blockAll;  // an empty or unknown alias: no TUN permits
  blockAll.blockAll = true;
  blockAll.tunAddresses = tun.tunAddresses;  // ignored without an index

  struct Case {
    const char* name;
    GuardLayer layer;
    GuardFilterInputs inputs;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"tun v4", GuardLayer::ConnectV4, tun,
       joined({"permit 13 app core", "permit 13 app sharing-helper", "permit 12 interface 7",
               "permit 12 local 10.7.0.2", "permit 12 local 10.7.0.3"},
              kRangesV4, "block 1 protocol 17")},
      {"tun v6", GuardLayer::ConnectV6, tun,
       joined({"permit 13 app core", "permit 13 app sharing-helper", "permit 12 interface 7",
               "permit 12 local fd00:0:0:0:0:0:0:2"},
              kRangesV6, "block 1 protocol 17")},
      {"block all v4", GuardLayer::ConnectV4, blockAll, joined({"permit 13 app core"}, kRangesV4, "block 1")},
      {"block all v6", GuardLayer::ConnectV6, blockAll, joined({"permit 13 app core"}, kRangesV6, "block 1")},
  };
  for (const Case& c : cases) EXPECT_EQ(describe(c.layer, c.inputs), c.expected) << c.name;
}

TEST(GuardFilters, ConditionsCarryTheValuesTheFilteringPlatformExpects) {
  GuardFilterInputs inputs;
  inputs.tunIndex = 3;
  inputs.tunAddresses = {v4Address(0xC0A80001)};
  const std::vector<GuardFilter> filters = buildGuardFilters(GuardLayer::ConnectV4, inputs);
  ASSERT_EQ(filters.size(), 11u);
  EXPECT_EQ(filters[2].condition, GuardCondition(GuardLocalV4Condition{0xC0A80001})) << "host byte order";
  EXPECT_EQ(filters[9].condition, GuardCondition(GuardRemoteV4Condition{0xE0000000, 0xE0000000}));
  EXPECT_EQ(filters[10], (GuardFilter{false, 1, GuardProtocolCondition{17}}));
  for (std::size_t i = 0; i + 1 < filters.size(); ++i) {
    EXPECT_TRUE(filters[i].permit);
    EXPECT_GT(filters[i].weight, filters.back().weight) << "every permit outranks the block";
  }
}

}  // namespace
}  // namespace zelk::host
