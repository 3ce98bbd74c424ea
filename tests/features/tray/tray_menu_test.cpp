#include <limits>

#include <gtest/gtest.h>

#include "core/i18n/app_i18n.h"
#include "features/tray/tray_menu.h"
#include "features/tray/tray_menu_key.h"

namespace zelk {
namespace {

class TrayMenuTest : public ::testing::Test {
 protected:
  void SetUp() override { AppI18n::setActiveLanguage(QStringLiteral("en")); }
};

Node trayTestNode(std::int64_t id, const QString& name, int latency,
                  const QString& country = QStringLiteral("JP")) {
  Node node;
  node.id = id;
  node.name = name;
  node.latencyMs = latency;
  node.country = country;
  return node;
}

NodeSubscription traySubscription(std::int64_t id, const QString& name, std::vector<std::int64_t> ids) {
  NodeSubscription s;
  s.id = id;
  s.name = name;
  s.nodeIds = std::move(ids);
  return s;
}

QStringList keysOf(const std::vector<TrayMenuItem>& items) {
  QStringList keys;
  for (const TrayMenuItem& item : items)
    keys << item.key.value_or(item.kind == TrayMenuItem::Kind::separator
                                  ? QStringLiteral("-")
                                  : QStringLiteral("[") + item.label + "]");
  return keys;
}

TEST(TrayMenuKeyTest, ParsesOnlyPlainDecimalIdsOfItsOwnPrefix) {
  struct Case {
    const char* name;
    QString key;
    std::optional<std::int64_t> node;
    std::optional<std::int64_t> group;
    std::optional<std::int64_t> policy;
  };
  const std::int64_t max = std::numeric_limits<std::int64_t>::max();
  const std::vector<Case> cases = {
      {"a node key", TrayMenuKey::selectNode(12), 12, std::nullopt, std::nullopt},
      {"a group key is no node key", TrayMenuKey::selectNodeGroup(7), std::nullopt, 7, std::nullopt},
      {"a policy key", TrayMenuKey::selectPolicy(1001), std::nullopt, std::nullopt, 1001},
      {"zero", QStringLiteral("select_node:0"), 0, std::nullopt, std::nullopt},
      {"the largest id", TrayMenuKey::selectNode(max), max, std::nullopt, std::nullopt},
      {"one beyond the largest", QStringLiteral("select_node:9223372036854775808"), std::nullopt,
       std::nullopt, std::nullopt},
      {"twenty nines", QStringLiteral("select_node:99999999999999999999"), std::nullopt, std::nullopt,
       std::nullopt},
      {"the smallest id has a sign", TrayMenuKey::selectNode(std::numeric_limits<std::int64_t>::min()),
       std::nullopt, std::nullopt, std::nullopt},
      {"nothing after the prefix", QStringLiteral("select_node:"), std::nullopt, std::nullopt, std::nullopt},
      {"a plus sign", QStringLiteral("select_node:+1"), std::nullopt, std::nullopt, std::nullopt},
      {"a minus sign", QStringLiteral("select_node:-1"), std::nullopt, std::nullopt, std::nullopt},
      {"a space", QStringLiteral("select_node: 1"), std::nullopt, std::nullopt, std::nullopt},
      {"an exponent", QStringLiteral("select_node:1e3"), std::nullopt, std::nullopt, std::nullopt},
      {"a letter", QStringLiteral("select_node:a"), std::nullopt, std::nullopt, std::nullopt},
      {"Arabic-Indic digits", QStringLiteral("select_node:\u0661\u0662"), std::nullopt, std::nullopt,
       std::nullopt},
      {"full-width digits", QStringLiteral("select_node:\uFF11"), std::nullopt, std::nullopt, std::nullopt},
      {"a submenu key", TrayMenuKey::subscriptionNodes(3), std::nullopt, std::nullopt, std::nullopt},
      {"a fixed key", QStringLiteral("connect"), std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TrayMenuKey::selectedNodeId(c.key), c.node) << c.name;
    EXPECT_EQ(TrayMenuKey::selectedNodeGroupId(c.key), c.group) << c.name;
    EXPECT_EQ(TrayMenuKey::selectedPolicyId(c.key), c.policy) << c.name;
  }
  EXPECT_EQ(TrayMenuKey::subscriptionNodes(3), QStringLiteral("subscription_nodes:3"));
}

TEST_F(TrayMenuTest, BuildsTheFifteenEntriesInOrder) {
  TrayMenuInputs in;
  in.connectedText = QStringLiteral("\u2014");
  in.exitName = QStringLiteral("Tokyo");
  in.tunnelModeText = QStringLiteral("System proxy");
  in.systemProxyEnabled = true;
  in.floatingWindowEnabled = true;
  const auto items = TrayMenuBuilder::build(in);
  ASSERT_EQ(items.size(), 15u);
  EXPECT_EQ(keysOf(items), (QStringList{"header", "-", "current_node", "open_nodes", "open_policy",
                                        "open_process_rules", "-", "system_proxy", "tunnel_mode", "-",
                                        "connect", "-", "show_window", "floating_window", "quit"}));
  EXPECT_EQ(items[0].label, QStringLiteral("Zelk \u2014 Disconnected \u00B7 \u2014"));
  EXPECT_FALSE(items[0].enabled);
  EXPECT_EQ(items[2].label, QStringLiteral("Current node: Tokyo"));
  EXPECT_FALSE(items[3].enabled) << "no nodes, subscriptions or groups";
  EXPECT_TRUE(items[3].children.empty());
  EXPECT_FALSE(items[4].enabled) << "no policies";
  EXPECT_EQ(items[5].label, QStringLiteral("Process routing..."));
  EXPECT_EQ(items[7].label, QStringLiteral("System proxy: Auto"));
  EXPECT_EQ(items[8].label, QStringLiteral("Tunnel mode: System proxy"));
  EXPECT_EQ(items[13].kind, TrayMenuItem::Kind::checkbox);
  EXPECT_TRUE(items[13].checked);
  EXPECT_EQ(items[14].label, QStringLiteral("Quit Zelk"));
  for (const TrayMenuItem& item : items) {
    if (item.kind == TrayMenuItem::Kind::separator) {
      EXPECT_FALSE(item.enabled || item.key || !item.label.isEmpty());
    }
  }
}

TEST_F(TrayMenuTest, StatusChoosesHeaderWordAndConnectEntry) {
  struct Case {
    MihomoStatus status;
    const char* word;
    const char* action;
  };
  const Case cases[] = {
      {MihomoStatus::disconnected, "Disconnected", "connect"},
      {MihomoStatus::connecting, "Connecting", "connect"},
      {MihomoStatus::connected, "Connected", "disconnect"},
      {MihomoStatus::recovering, "Connection issue, recovering", "disconnect"},
      {MihomoStatus::disconnecting, "Disconnecting", "connect"},
      {MihomoStatus::error, "Error", "connect"},
  };
  for (const Case& c : cases) {
    TrayMenuInputs in;
    in.status = c.status;
    in.connectedText = QStringLiteral("01:02:03");
    const auto items = TrayMenuBuilder::build(in);
    EXPECT_EQ(items[0].label, QStringLiteral("Zelk \u2014 %1 \u00B7 01:02:03").arg(QLatin1String(c.word)));
    EXPECT_EQ(items[10].key, QString::fromLatin1(c.action)) << c.word;
  }
  AppI18n::setActiveLanguage(QStringLiteral("zh"));
  EXPECT_EQ(TrayMenuBuilder::_statusText(MihomoStatus::connecting), QStringLiteral("连接中"));
  EXPECT_EQ(TrayMenuBuilder::build({})[14].label, QStringLiteral("退出 Zelk"));
}

TEST_F(TrayMenuTest, NodeSubmenuSectionsAndSeparators) {
  const TrayMenuChoice a{QStringLiteral("select_node:1"), QStringLiteral("a"), false};
  const TrayMenuChoice g{QStringLiteral("select_node_group:7"), QStringLiteral("g"), true};
  const TrayMenuChoiceGroup full{QStringLiteral("subscription_nodes:1"), QStringLiteral("Sub"), {a}};
  const TrayMenuChoiceGroup empty{QStringLiteral("subscription_nodes:2"), QStringLiteral("Empty"), {}};
  struct Case {
    const char* name;
    std::vector<TrayMenuChoice> manual;
    std::vector<TrayMenuChoice> groups;
    std::vector<TrayMenuChoiceGroup> subscriptions;
    QStringList keys;
    bool enabled;
  };
  const std::vector<Case> cases = {
      {"nothing", {}, {}, {}, {}, false},
      {"only subscriptions: title first, no separator",
       {},
       {},
       {full},
       {"[Subscriptions]", "subscription_nodes:1"},
       true},
      {"subscriptions without available nodes",
       {},
       {},
       {empty},
       {"[Subscriptions]", "subscription_nodes:2"},
       false},
      {"all three sections",
       {a},
       {g},
       {empty, full},
       {"[Manual nodes]", "select_node:1", "-", "[Subscriptions]", "subscription_nodes:2",
        "subscription_nodes:1", "-", "[Node groups]", "select_node_group:7"},
       true},
      {"manual and groups",
       {a},
       {g},
       {},
       {"[Manual nodes]", "select_node:1", "-", "[Node groups]", "select_node_group:7"},
       true},
  };
  for (const Case& c : cases) {
    TrayMenuInputs in;
    in.manualNodes = c.manual;
    in.nodeGroups = c.groups;
    in.subscriptions = c.subscriptions;
    const auto items = TrayMenuBuilder::build(in);
    EXPECT_EQ(keysOf(items[3].children), c.keys) << c.name;
    EXPECT_EQ(items[3].enabled, c.enabled) << c.name;
  }
  TrayMenuInputs in;
  in.subscriptions = {empty, full};
  const auto children = TrayMenuBuilder::build(in)[3].children;
  EXPECT_EQ(children[1].label, QStringLiteral("Empty (0)"));
  EXPECT_FALSE(children[1].enabled);
  EXPECT_EQ(children[2].label, QStringLiteral("Sub (1)"));
  ASSERT_EQ(children[2].children.size(), 1u);
  EXPECT_EQ(children[2].children[0].kind, TrayMenuItem::Kind::checkbox);
  EXPECT_TRUE(children[2].children[0].enabled);
}

TEST_F(TrayMenuTest, DerivesChoicesFromTheLists) {
  TrayChoiceSources s;
  s.nodes = {trayTestNode(1, QStringLiteral("slow"), 300),
             trayTestNode(2, QStringLiteral("fast"), 123, ""),
             trayTestNode(3, QStringLiteral("shared"), 50, QStringLiteral("us")),
             trayTestNode(4, QStringLiteral("down"), 0),
             trayTestNode(5, QStringLiteral("untested"), -1),
             trayTestNode(6, QStringLiteral("subs only, down"), 0)};
  s.subscriptions = {traySubscription(10, QStringLiteral("A"), {3, 6, 99}),
                     traySubscription(11, QStringLiteral("B"), {3}),
                     traySubscription(12, QStringLiteral("none"), {})};
  NodeGroup unsaved;
  unsaved.name = QStringLiteral("unsaved");
  NodeGroup saved;
  saved.id = 7;
  saved.name = QStringLiteral("G & <b>");
  s.nodeGroups = {unsaved, saved};
  s.policies = {{std::nullopt, QStringLiteral("draft"), QStringLiteral("x")},
                {1, QStringLiteral("Smart"), QStringLiteral("\U0001F9E0")},
                {2, QStringLiteral("Global"), QStringLiteral("\U0001F30D")}};
  s.currentNodeId = 2;
  s.activePolicyId = 2;
  const TrayMenuChoices c = deriveTrayMenuChoices(s);
  ASSERT_EQ(c.manualNodes.size(), 2u);
  EXPECT_EQ(c.manualNodes[0].key, QStringLiteral("select_node:2")) << "fastest first";
  EXPECT_EQ(c.manualNodes[0].label, QStringLiteral("\U0001F310 fast \u00B7 123ms"));
  EXPECT_TRUE(c.manualNodes[0].checked);
  EXPECT_EQ(c.manualNodes[1].key, QStringLiteral("select_node:1"));
  ASSERT_EQ(c.subscriptions.size(), 3u);
  EXPECT_EQ(c.subscriptions[0].key, QStringLiteral("subscription_nodes:10"));
  ASSERT_EQ(c.subscriptions[0].choices.size(), 1u) << "unavailable and unknown ids dropped";
  EXPECT_EQ(c.subscriptions[0].choices[0].label, QStringLiteral("\U0001F1FA\U0001F1F8 shared \u00B7 50ms"));
  ASSERT_EQ(c.subscriptions[1].choices.size(), 1u) << "a node of two subscriptions shows in both";
  EXPECT_EQ(c.subscriptions[1].choices[0].key, QStringLiteral("select_node:3"));
  EXPECT_TRUE(c.subscriptions[2].choices.empty());
  ASSERT_EQ(c.nodeGroups.size(), 1u);
  EXPECT_EQ(c.nodeGroups[0],
            (TrayMenuChoice{QStringLiteral("select_node_group:7"), QStringLiteral("G & <b>"), false}));
  ASSERT_EQ(c.policies.size(), 2u);
  EXPECT_EQ(c.policies[0].label, QStringLiteral("\U0001F9E0 Smart"));
  EXPECT_FALSE(c.policies[0].checked);
  EXPECT_TRUE(c.policies[1].checked);

  s.currentNodeGroupId = 7;
  const TrayMenuChoices grouped = deriveTrayMenuChoices(s);
  EXPECT_FALSE(grouped.manualNodes[0].checked) << "a current group unchecks every node";
  EXPECT_TRUE(grouped.nodeGroups[0].checked);
}

TEST_F(TrayMenuTest, NodeChoiceLabelsFlagsAndLatency) {
  struct Case {
    const char* country;
    QString flag;
  };
  const Case cases[] = {{"JP", QStringLiteral("\U0001F1EF\U0001F1F5")},
                        {"", QStringLiteral("\U0001F310")},
                        {"J", QStringLiteral("\U0001F310")},
                        {"JPN", QStringLiteral("\U0001F310")},
                        {"jp", QStringLiteral("\U0001F1EF\U0001F1F5")},
                        {"12", QStringLiteral("\U0001F310")}};
  for (const Case& c : cases) {
    const TrayMenuChoice choice = trayNodeChoice(
        trayTestNode(9, QStringLiteral("n"), 123, QString::fromLatin1(c.country)), std::nullopt, 9);
    EXPECT_EQ(choice.label, c.flag + QStringLiteral(" n \u00B7 123ms")) << c.country;
    EXPECT_TRUE(choice.checked);
  }
}

}  // namespace
}  // namespace zelk
