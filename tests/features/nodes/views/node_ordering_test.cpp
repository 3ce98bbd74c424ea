#include <gtest/gtest.h>

#include "features/nodes/views/node_ordering.h"

namespace zelk {
namespace {

Node latencyNode(std::int64_t id, int ping, int connection) {
  Node node;
  node.id = id;
  node.pingLatencyMs = ping;
  node.latencyMs = connection;
  return node;
}

std::vector<std::int64_t> ids(const std::vector<Node>& nodes) {
  std::vector<std::int64_t> out;
  for (const Node& node : nodes) out.push_back(node.id);
  return out;
}

using Ids = std::vector<std::int64_t>;

struct LatencyCase {
  const char* name;
  NodeLatencySort sort;
  NodeLatencyMetric metric;
  Ids expected;
};

class LatencyOrder : public testing::TestWithParam<LatencyCase> {};

TEST_P(LatencyOrder, TestedByLatencyThenTheRestInInputOrder) {
  const LatencyCase& c = GetParam();
  // Connection latencies 120, -1, 35, 0, 80; ping the reverse of their ranks.
  const std::vector<Node> input = {latencyNode(1, 5, 120), latencyNode(2, 4, -1), latencyNode(3, -1, 35),
                                   latencyNode(4, 2, 0), latencyNode(5, 0, 80)};
  const std::vector<Node> before = input;
  EXPECT_EQ(ids(sortNodesByLatency(input, c.sort, c.metric)), c.expected);
  EXPECT_EQ(input, before);  // the input is left unchanged
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LatencyOrder,
    testing::Values(
        LatencyCase{"ConnectionAscending",
                    NodeLatencySort::ascending,
                    NodeLatencyMetric::connection,
                    {3, 5, 1, 2, 4}},
        LatencyCase{"ConnectionDescending",
                    NodeLatencySort::descending,
                    NodeLatencyMetric::connection,
                    {1, 5, 3, 2, 4}},
        LatencyCase{"PingAscending", NodeLatencySort::ascending, NodeLatencyMetric::ping, {4, 2, 1, 3, 5}},
        LatencyCase{"NoneKeepsTheInput", NodeLatencySort::none, NodeLatencyMetric::ping, {1, 2, 3, 4, 5}}),
    [](const auto& info) { return std::string(info.param.name); });

Node fieldNode(std::int64_t id, const char* country, NodeProtocol protocol, NodeIpType type,
               std::optional<int> risk) {
  Node node;
  node.id = id;
  node.country = QString::fromUtf8(country);
  node.protocol = protocol;
  node.ipType = type;
  node.riskScore = risk;
  return node;
}

struct FieldCase {
  const char* name;
  std::vector<Node> input;
  NodeFieldSort field;
  NodeLatencySort direction;
  bool chinese;
  Ids expected;
};

class FieldOrder : public testing::TestWithParam<FieldCase> {};

TEST_P(FieldOrder, KnownValuesFirstEqualKeysInInputOrder) {
  const FieldCase& c = GetParam();
  EXPECT_EQ(ids(sortNodesByField(c.input, c.field, c.direction, c.chinese)), c.expected);
}

const auto P = NodeProtocol::socks5;
const auto U = NodeIpType::unknown;

INSTANTIATE_TEST_SUITE_P(
    Cases, FieldOrder,
    testing::Values(
        // "XX" has a code but no table entry: at the end, like an empty code.
        FieldCase{"RegionEnglishByCode",
                  {fieldNode(1, "US", P, U, {}), fieldNode(2, "XX", P, U, {}), fieldNode(3, " de ", P, U, {}),
                   fieldNode(4, "", P, U, {})},
                  NodeFieldSort::region,
                  NodeLatencySort::ascending,
                  false,
                  {3, 1, 2, 4}},
        // 德国 (U+5FB7), 日本 (U+65E5), 美国 (U+7F8E): code-unit order, no collation.
        FieldCase{"RegionChineseByNameCodeUnits",
                  {fieldNode(1, "US", P, U, {}), fieldNode(2, "DE", P, U, {}), fieldNode(3, "JP", P, U, {})},
                  NodeFieldSort::region,
                  NodeLatencySort::ascending,
                  true,
                  {2, 3, 1}},
        FieldCase{"DescendingKeepsUnknownLastAndTiesInInputOrder",
                  {fieldNode(1, "", P, NodeIpType::unknown, {}), fieldNode(2, "", P, NodeIpType::idc, {}),
                   fieldNode(3, "", P, NodeIpType::home, {}), fieldNode(4, "", P, NodeIpType::idc, {}),
                   fieldNode(5, "", P, NodeIpType::unknown, {})},
                  NodeFieldSort::ipType,
                  NodeLatencySort::descending,
                  false,
                  {2, 4, 3, 1, 5}},
        FieldCase{"IpTypeAscendingIplcHasAValue",
                  {fieldNode(1, "", P, NodeIpType::unknown, {}), fieldNode(2, "", P, NodeIpType::iplc, {}),
                   fieldNode(3, "", P, NodeIpType::idc, {}), fieldNode(4, "", P, NodeIpType::home, {})},
                  NodeFieldSort::ipType,
                  NodeLatencySort::ascending,
                  false,
                  {4, 3, 2, 1}},
        FieldCase{"RiskAscendingZeroFirstNoneLast",
                  {fieldNode(1, "", P, U, {}), fieldNode(2, "", P, U, 40), fieldNode(3, "", P, U, 0),
                   fieldNode(4, "", P, U, 100)},
                  NodeFieldSort::risk,
                  NodeLatencySort::ascending,
                  false,
                  {3, 2, 4, 1}},
        FieldCase{
            "ProtocolByLowerCaseLabel",
            {fieldNode(1, "", NodeProtocol::vmess, U, {}), fieldNode(2, "", NodeProtocol::unknown, U, {}),
             fieldNode(3, "", NodeProtocol::anyTls, U, {}), fieldNode(4, "", NodeProtocol::hysteria2, U, {}),
             fieldNode(5, "", NodeProtocol::vlessReality, U, {}),
             fieldNode(6, "", NodeProtocol::vlessVision, U, {})},
            NodeFieldSort::protocol,
            NodeLatencySort::ascending,
            false,
            {3, 4, 5, 6, 1, 2}},
        FieldCase{"EmptyInput", {}, NodeFieldSort::region, NodeLatencySort::ascending, false, {}},
        FieldCase{"NoneKeepsTheInput",
                  {fieldNode(1, "US", P, U, 3), fieldNode(2, "DE", P, U, 1)},
                  NodeFieldSort::risk,
                  NodeLatencySort::none,
                  false,
                  {1, 2}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zelk
