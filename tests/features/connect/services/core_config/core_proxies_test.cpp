#include <gtest/gtest.h>

#include "config_fixtures.h"
#include "features/connect/services/core_config/core_proxies.h"

using namespace zelk;
using namespace zelk::test;
using Json = nlohmann::ordered_json;

namespace {

struct Built {
  QStringList proxyNames;
  QStringList groupNames;  // every entry of "proxy-groups", fixed groups included
  Json groups;
  Json proxies;
};

Built buildWith(const YamlBuildInputs& in) {
  const Json doc = YamlBuilder::document(in);
  Built b;
  for (const auto& p : doc["proxies"]) b.proxyNames.append(QString::fromStdString(p["name"]));
  for (const auto& g : doc["proxy-groups"]) b.groupNames.append(QString::fromStdString(g["name"]));
  b.groups = doc["proxy-groups"];
  b.proxies = doc["proxies"];
  return b;
}

Json groupNamed(const Built& b, const char* name) {
  for (const auto& g : b.groups)
    if (g["name"] == name) return g;
  return Json();
}

QStringList selector(const Built& b) { return strings(groupNamed(b, "Proxy")["proxies"]); }

}  // namespace

TEST(CoreProxies, NamesAreUniqueAndAvoidReservedNames) {
  struct Row {
    const char* name;
    QStringList nodeNames;
    QStringList groupNames;  // each group holds node 1
    QStringList expectedNodes;
    QStringList expectedGroups;
  };
  const Row rows[] = {
      {"repeated names are numbered",
       {"HK", "HK", " HK ", "HK #2"},
       {},
       {"HK", "HK #2", "HK #3", "HK #2 #2"},
       {}},
      {"blank names become Node", {"", "  ", "Node"}, {}, {"Node", "Node #2", "Node #3"}, {}},
      {"fixed outbound names",
       {"Proxy", "Auto", "Fallback", "DIRECT", "REJECT"},
       {},
       {"Proxy #2", "Auto #2", "Fallback #2", "DIRECT #2", "REJECT #2"},
       {}},
      {"names the core keeps for itself",
       {"REJECT-DROP", "PASS", "COMPATIBLE", "GLOBAL", "global"},
       {},
       {"REJECT-DROP #2", "PASS #2", "COMPATIBLE #2", "GLOBAL #2", "global"},
       {}},
      {"groups yield to nodes",
       {"HK", "US"},
       {"HK", "HK", "Auto"},
       {"HK", "US"},
       {"HK #2", "HK #3", "Auto #2"}},
      {"a group named like a numbered node", {"HK", "HK"}, {"HK"}, {"HK", "HK #2"}, {"HK #3"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    YamlBuildInputs in = baseInputs();
    in.nodes.clear();
    for (qsizetype i = 0; i < row.nodeNames.size(); ++i)
      in.nodes.push_back(socksNode(i + 1, row.nodeNames[i]));
    for (qsizetype i = 0; i < row.groupNames.size(); ++i)
      in.nodeGroups.push_back(group(100 + i, row.groupNames[i], {1}));
    const Built b = buildWith(in);
    EXPECT_EQ(b.proxyNames, row.expectedNodes);
    QStringList expectedGroups = row.expectedGroups;
    expectedGroups << "Proxy"
                   << "Auto"
                   << "Fallback";
    EXPECT_EQ(b.groupNames, expectedGroups);
  }
}

TEST(CoreProxies, OnlyUsableNodesInInputOrder) {
  YamlBuildInputs in = baseInputs();
  Node blank = socksNode(3, QStringLiteral("C"));
  blank.link = QStringLiteral("  \n");
  in.nodes = {socksNode(5, QStringLiteral("E")), blank, socksNode(1, QStringLiteral("A"))};
  in.nodeGroups = {group(7, QStringLiteral("G"), {3, 1, 99})};
  const Built b = buildWith(in);
  EXPECT_EQ(b.proxyNames, QStringList({"E", "A"}));
  EXPECT_EQ(b.proxies[0]["server"], "127.0.0.1");
  EXPECT_EQ(b.proxies[0]["port"], 10005);
  EXPECT_EQ(b.proxies[0].begin().key(), "name");
  EXPECT_EQ(strings(groupNamed(b, "G")["proxies"]), QStringList({"A"}));
  EXPECT_EQ(strings(groupNamed(b, "Auto")["proxies"]), QStringList({"E", "A"}));
  EXPECT_EQ(strings(groupNamed(b, "Fallback")["proxies"]), QStringList({"E", "A"}));
}

TEST(CoreProxies, GroupEntriesFollowTheStrategy) {
  YamlBuildInputs in = baseInputs();
  in.nodeGroups = {group(1, QStringLiteral("L"), {1, 2}, NodeGroupStrategy::leastPing),
                   group(2, QStringLiteral("F"), {2}, NodeGroupStrategy::fallback),
                   group(3, QStringLiteral("LB"), {1}, NodeGroupStrategy::loadBalance)};
  const Built b = buildWith(in);
  EXPECT_EQ(
      groupNamed(b, "L").dump(),
      R"({"name":"L","type":"url-test","proxies":["A","B"],"url":"http://127.0.0.1:9/generate_204","timeout":8000,)"
      R"("max-failed-times":2,"interval":120,"lazy":true,"tolerance":80})");
  EXPECT_EQ(keysOf(groupNamed(b, "F")), QStringList({"name", "type", "proxies", "url", "timeout",
                                                     "max-failed-times", "interval", "lazy"}));
  EXPECT_EQ(groupNamed(b, "F")["type"], "fallback");
  EXPECT_EQ(groupNamed(b, "LB")["type"], "load-balance");
  EXPECT_EQ(groupNamed(b, "LB")["strategy"], "consistent-hashing");
  EXPECT_FALSE(groupNamed(b, "LB").contains("tolerance"));
  EXPECT_EQ(
      groupNamed(b, "Auto").dump(),
      R"({"name":"Auto","type":"url-test","url":"https://cp.cloudflare.com/generate_204","interval":300,)"
      R"("tolerance":50,"lazy":true,"proxies":["A","B"]})");
  EXPECT_EQ(
      groupNamed(b, "Fallback").dump(),
      R"({"name":"Fallback","type":"fallback","url":"https://cp.cloudflare.com/generate_204","interval":60,)"
      R"("lazy":true,"proxies":["A","B"]})");
}

TEST(CoreProxies, SelectorListsTheOutletFirst) {
  struct Row {
    const char* name;
    std::vector<NodeGroup> groups;
    std::optional<NodeGroup> selectedGroup;
    std::optional<std::int64_t> selectedNode;
    QStringList expected;
  };
  const NodeGroup g1 = group(1, QStringLiteral("G1"), {1});
  const NodeGroup g2 = group(2, QStringLiteral("G2"), {2, 3});
  const NodeGroup empty = group(3, QStringLiteral("Empty"), {42});
  const NodeGroup outside = group(9, QStringLiteral("Outside"), {3});
  const Row rows[] = {
      {"nothing selected",
       {g1, g2},
       std::nullopt,
       std::nullopt,
       {"G1", "G2", "A", "B", "C", "Auto", "Fallback"}},
      {"a node selected", {g1, g2}, std::nullopt, 2, {"B", "G1", "G2", "A", "C", "Auto", "Fallback"}},
      {"an unusable node selected", {g1}, std::nullopt, 77, {"G1", "A", "B", "C", "Auto", "Fallback"}},
      {"a group selected", {g1, g2}, g2, 1, {"G2", "G1", "A", "B", "C", "Auto", "Fallback"}},
      {"a selected group without usable members",
       {g1, empty},
       empty,
       std::nullopt,
       {"G1", "A", "B", "C", "Auto", "Fallback"}},
      {"a selected empty group and no other group",
       {empty},
       empty,
       std::nullopt,
       {"A", "B", "C", "Auto", "Fallback"}},
      {"a selected group missing from the list",
       {g1},
       outside,
       std::nullopt,
       {"Outside", "G1", "A", "B", "C", "Auto", "Fallback"}},
      {"the selected group matched by id",
       {g1, g2},
       g2.copyWith(std::nullopt, std::vector<std::int64_t>{3}, std::nullopt),
       std::nullopt,
       {"G2", "G1", "A", "B", "C", "Auto", "Fallback"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    YamlBuildInputs in = baseInputs();
    in.nodes = {socksNode(1, QStringLiteral("A")), socksNode(2, QStringLiteral("B")),
                socksNode(3, QStringLiteral("C"))};
    in.nodeGroups = row.groups;
    in.selectedNodeGroup = row.selectedGroup;
    in.selectedNodeId = row.selectedNode;
    const Built b = buildWith(in);
    EXPECT_EQ(selector(b), row.expected);
  }
  // The outside group is emitted last among the user groups.
  YamlBuildInputs in = baseInputs();
  in.nodes = {socksNode(3, QStringLiteral("C"))};
  in.nodeGroups = {group(1, QStringLiteral("G1"), {3})};
  in.selectedNodeGroup = outside;
  EXPECT_EQ(buildWith(in).groupNames, QStringList({"G1", "Outside", "Proxy", "Auto", "Fallback"}));
}

TEST(CoreProxies, FrontProxyChainsOnlyTheSelectedOutlet) {
  struct Row {
    const char* name;
    std::optional<NodeGroup> selectedGroup;
    std::optional<std::int64_t> selectedNode;
    std::optional<std::int64_t> front;
    std::vector<const char*> dialer;  // per node A, B, C, D: the dialer-proxy or nullptr
  };
  const NodeGroup g = group(5, QStringLiteral("G"), {1, 2, 4});
  const Row rows[] = {
      {"group members except the front node", g, std::nullopt, 4, {"D", "D", nullptr, nullptr}},
      {"the selected node", std::nullopt, 2, 3, {nullptr, "C", nullptr, nullptr}},
      {"the front node selected itself", std::nullopt, 3, 3, {nullptr, nullptr, nullptr, nullptr}},
      {"a front node that is not usable", g, std::nullopt, 99, {nullptr, nullptr, nullptr, nullptr}},
      {"no outlet selected", std::nullopt, std::nullopt, 3, {nullptr, nullptr, nullptr, nullptr}},
      {"no front proxy", g, std::nullopt, std::nullopt, {nullptr, nullptr, nullptr, nullptr}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    YamlBuildInputs in = baseInputs();
    in.nodes = {socksNode(1, QStringLiteral("A")), socksNode(2, QStringLiteral("B")),
                socksNode(3, QStringLiteral("C")), socksNode(4, QStringLiteral("D"))};
    in.nodeGroups = {g};
    in.selectedNodeGroup = row.selectedGroup;
    in.selectedNodeId = row.selectedNode;
    in.frontProxyNodeId = row.front;
    const Built b = buildWith(in);
    for (std::size_t i = 0; i < 4; ++i) {
      SCOPED_TRACE(i);
      const Json& entry = b.proxies[i];
      if (row.dialer[i]) {
        EXPECT_EQ(entry["dialer-proxy"], row.dialer[i]);
        EXPECT_EQ(std::prev(entry.end()).key(), "dialer-proxy");
      } else {
        EXPECT_FALSE(entry.contains("dialer-proxy"));
      }
    }
  }
}
