/*
 * Builds probe plans from small node lists and checks the configuration text and the bookkeeping
 * beside it. A plan sorts nodes into those that got a proxy name and those whose link was
 * rejected, and both sets must match the JSON. The text is parsed again with a reader that keeps
 * key order, because order is part of what is tested.
 */
#include <gtest/gtest.h>

#include "features/nodes/services/node_probe_plan.h"

namespace zelk {
namespace {

Node node(std::int64_t id, const QString& link) {
  Node n;
  n.id = id;
  // Differs from the names the plan produces, which shows that proxies are not named after their
  // nodes.
  n.name = QStringLiteral("original name");
  n.link = link;
  return n;
}

TEST(BuildNodeProbePlan, WritesTheConnectionTestConfigurationInItsKeyOrder) {
  const NodeProbePlan plan = buildNodeProbePlan(
      {node(7, QStringLiteral("socks5://127.0.0.1:1080#a")), node(8, QStringLiteral("junk")),
       node(9, QStringLiteral("http://u:p@127.0.0.1:3128#b"))},
      40123, QStringLiteral("s3cret"));
  EXPECT_EQ(plan.rejectedNodeIds, QSet<std::int64_t>({8}));
  // A name joins the node's id and its position in the input list. Rejected nodes keep their
  // position, so node 9, third in the list, ends in 2 and not in 1.
  EXPECT_EQ(plan.proxyNames,
            (QList<std::pair<std::int64_t, QString>>{{7, QStringLiteral("zelk-probe-7-0")},
                                                     {9, QStringLiteral("zelk-probe-9-2")}}));
  // The plain json type sorts its keys and would hide a wrong order; ordered_json keeps them as
  // written.
  const auto json = nlohmann::ordered_json::parse(plan.config.toStdString());
  std::vector<std::string> keys;
  for (const auto& item : json.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"external-controller", "secret", "mode", "log-level", "ipv6",
                                            "tcp-concurrent", "unified-delay", "proxies", "proxy-groups",
                                            "rules"}));
  EXPECT_EQ(json["external-controller"], "127.0.0.1:40123");
  EXPECT_EQ(json["secret"], "s3cret");
  EXPECT_EQ(json["proxies"][0]["name"], "zelk-probe-7-0");
  EXPECT_EQ(json["proxies"][0]["type"], "socks5");
  EXPECT_EQ(json["proxies"][1]["name"], "zelk-probe-9-2");
  EXPECT_EQ(json["proxy-groups"].dump(),
            R"([{"name":"ZELK-PROBE","type":"select","proxies":["zelk-probe-7-0","zelk-probe-9-2"]}])");
  EXPECT_EQ(json["rules"].dump(), R"(["MATCH,ZELK-PROBE"])");
  EXPECT_TRUE(plan.config.startsWith("{\n  \"external-controller\": \"127.0.0.1:40123\",\n  \"secret\""));
}

TEST(BuildNodeProbePlan, AddsTheAuthenticatedMixedPortForTheIpLookupOnly) {
  const NodeProbePlan plan = buildNodeProbePlan({node(1, QStringLiteral("socks5://127.0.0.1:1080"))}, 1000,
                                                QString(), 2000, QStringLiteral("pw"));
  const auto json = nlohmann::ordered_json::parse(plan.config.toStdString());
  std::vector<std::string> keys;
  for (const auto& item : json.items()) keys.push_back(item.key());
  // The mixed port brings three keys with it: the port, its bind address and its login. The secret
  // key is absent because the secret passed in is empty.
  EXPECT_EQ(keys, (std::vector<std::string>{"external-controller", "mixed-port", "bind-address",
                                            "authentication", "mode", "log-level", "ipv6", "tcp-concurrent",
                                            "unified-delay", "proxies", "proxy-groups", "rules"}));
  EXPECT_EQ(json["mixed-port"], 2000);
  EXPECT_EQ(json["authentication"].dump(), R"(["zelk:pw"])");
}

TEST(BuildNodeProbePlan, AllRejectedLeavesProxiesEmptyAndNoGroup) {
  const NodeProbePlan plan =
      buildNodeProbePlan({node(1, QString()), node(2, QStringLiteral("vmess://%%%"))}, 5, QString());
  EXPECT_TRUE(plan.proxyNames.isEmpty());
  EXPECT_EQ(plan.rejectedNodeIds.size(), 2);
  const auto json = nlohmann::ordered_json::parse(plan.config.toStdString());
  // The proxies key remains as an empty list, while the group that would have had no members is
  // left out altogether.
  EXPECT_EQ(json["proxies"].dump(), "[]");
  EXPECT_FALSE(json.contains("proxy-groups"));
}

}  // namespace
}  // namespace zelk
