#include <gtest/gtest.h>

#include <QSignalSpy>

#include "core/base/fake_clock.h"
#include "core/i18n/app_i18n.h"
#include "features/connect/state/dashboard_vm_provider.h"

namespace zelk {
namespace {

const QString kDash = QStringLiteral("\u2014");

Node node(std::int64_t id, QString name, int latency, QString country = QStringLiteral("JP")) {
  Node n;
  n.id = id;
  n.name = std::move(name);
  n.latencyMs = latency;
  n.country = std::move(country);
  n.server = QStringLiteral("203.0.113.%1").arg(id);
  n.protocol = NodeProtocol::vmess;
  return n;
}

NodeGroup group(std::vector<std::int64_t> ids) {
  NodeGroup g;
  g.id = 9;
  g.name = QStringLiteral("Asia");
  g.strategy = NodeGroupStrategy::fallback;
  g.nodeIds = std::move(ids);
  return g;
}

TEST(FormatDurationTest, HoursMinutesSecondsUnwrapped) {
  struct Case {
    std::int64_t micros;
    const char* text;
  } cases[] = {
      {0, "00:00:00"},
      {3'661'000'000, "01:01:01"},
      {360'000'000'000, "100:00:00"},
      {26 * 3'600'000'000LL + 999'999, "26:00:00"},
      {59'999'999, "00:00:59"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(formatDuration(std::chrono::microseconds(c.micros)), QString::fromLatin1(c.text)) << c.micros;
  }
}

TEST(GroupLatencyTest, BestPositiveMemberLatency) {
  const std::vector<Node> nodes = {node(1, "a", 120), node(2, "b", 0), node(3, "c", 80), node(4, "d", -1),
                                   node(5, "e", 30)};
  struct Case {
    const char* name;
    std::optional<NodeGroup> group;
    std::int64_t latency;
  } cases[] = {
      {"no group", std::nullopt, -1},
      {"best of the members", group({1, 2, 3}), 80},
      {"deleted ids are ignored", group({1, 77, 1}), 120},
      {"no member succeeded", group({2, 4}), -1},
      {"no members", group({}), -1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(groupLatency(c.group, nodes), c.latency) << c.name;
  }
}

TEST(DashboardVmTest, DerivesEachFieldFromItsInput) {
  const WallTime now{std::chrono::seconds(1'800'000'000)};
  MihomoState connected;
  connected.status = MihomoStatus::connected;
  connected.connectedSince = now - std::chrono::seconds(3661);
  connected.tunEnabled = true;
  connected.protectionActive = true;
  MihomoState connecting = connected;
  connecting.status = MihomoStatus::connecting;
  TrafficSummary summary;
  summary.todayUp = 11;
  summary.todayDown = 22;
  summary.monthTotal = 33;
  const std::vector<Node> nodes = {node(1, "Tokyo", 120), node(2, "Osaka", 45)};

  struct Case {
    const char* name;
    DashboardVmInputs inputs;
    std::function<void(const DashboardVm&)> check;
  } cases[] = {
      {"before the first core state",
       {.storedTunEnabled = [] { return true; }},
       [](const DashboardVm& vm) {
         EXPECT_EQ(vm.status, MihomoStatus::disconnected);
         EXPECT_EQ(vm.connectedFor.count(), 0);
         EXPECT_EQ(vm.traffic, TrafficStats::zero());
         EXPECT_EQ(vm.tunnelMode, TunnelMode::wintun) << "the stored setting";
         EXPECT_FALSE(vm.isActive());
       }},
      {"nothing selected",
       {},
       [](const DashboardVm& vm) {
         EXPECT_EQ(vm.exitName, "");
         EXPECT_EQ(vm.country, "");
         EXPECT_EQ(vm.exitDetail, kDash);
         EXPECT_EQ(vm.protocolLabel, kDash);
         EXPECT_EQ(vm.latencyMs, -1);
         EXPECT_EQ(vm.policyName, "");
         EXPECT_EQ(vm.tunnelMode, TunnelMode::systemProxy);
       }},
      {"connected follows the running core",
       {.coreState = [&] { return std::optional(connected); },
        .traffic =
            [] {
              return std::optional(TrafficStats{5, 6});
            },
        .storedTunEnabled = [] { return false; },
        .currentNode = [&] { return std::optional(nodes[0]); },
        .activePolicyName = [] { return std::optional(QStringLiteral("Global")); },
        .trafficSummary = [&] { return summary; }},
       [](const DashboardVm& vm) {
         EXPECT_EQ(vm.connectedFor, std::chrono::seconds(3661));
         EXPECT_EQ(formatDuration(vm.connectedFor), "01:01:01");
         EXPECT_EQ(vm.tunnelMode, TunnelMode::wintun);
         EXPECT_TRUE(vm.protectionActive);
         EXPECT_EQ(vm.traffic, (TrafficStats{5, 6}));
         EXPECT_EQ(vm.exitName, "Tokyo");
         EXPECT_EQ(vm.exitDetail, "203.0.113.1");
         EXPECT_EQ(vm.protocolLabel, label(NodeProtocol::vmess));
         EXPECT_EQ(vm.country, "JP");
         EXPECT_EQ(vm.latencyMs, 120);
         EXPECT_EQ(vm.policyName, "Global");
         EXPECT_EQ(vm.todayUp, 11);
         EXPECT_EQ(vm.todayDown, 22);
         EXPECT_EQ(vm.monthTotal, 33);
         EXPECT_EQ(vm.quota, 0) << "whatever the summary holds";
         EXPECT_TRUE(vm.isActive());
       }},
      {"connecting follows the stored setting",
       {.coreState = [&] { return std::optional(connecting); }, .storedTunEnabled = [] { return false; }},
       [](const DashboardVm& vm) {
         EXPECT_EQ(vm.tunnelMode, TunnelMode::systemProxy);
         EXPECT_TRUE(vm.isActive());
       }},
      {"a group",
       {.currentNodeGroup =
            [] {
              return std::optional(group({1, 2, 3}));
            },
        .nodes = [&] { return std::optional(nodes); }},
       [](const DashboardVm& vm) {
         EXPECT_EQ(vm.exitName, "Asia");
         EXPECT_EQ(vm.exitDetail, "2");
         EXPECT_EQ(vm.protocolLabel, label(NodeGroupStrategy::fallback));
         EXPECT_EQ(vm.latencyMs, 45);
         EXPECT_EQ(vm.country, "");
       }},
      {"a group with no member",
       {.currentNodeGroup = [] { return std::optional(group({})); }},
       [](const DashboardVm& vm) {
         EXPECT_EQ(vm.exitDetail, "0");
         EXPECT_EQ(vm.latencyMs, -1);
       }},
      {"a subscription names the node it connected through",
       {.currentNode = [&] { return std::optional(nodes[1]); },
        .currentFrontProxyNode = [&] { return std::optional(nodes[0]); },
        .currentSubscription =
            [] {
              NodeSubscription s;
              s.name = QStringLiteral("Daily");
              return std::optional(s);
            }},
       [](const DashboardVm& vm) {
         EXPECT_EQ(vm.exitName, "Osaka");
         EXPECT_EQ(vm.country, "JP");
         EXPECT_EQ(vm.subscriptionName, "Daily");
         ASSERT_TRUE(vm.frontProxyNode);
         EXPECT_EQ(vm.frontProxyNode->name, "Tokyo");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.check(deriveDashboardVm(c.inputs, now));
  }
}

// The reason a connection failed stays in the model, in the UI language and
// naming the node where traffic stopped, until the next connect or disconnect.
TEST(DashboardVmTest, TheReasonOfAFailureStaysInTheModel) {
  const WallTime now{std::chrono::seconds(1'800'000'000)};
  const auto state = [](MihomoStatus status, std::optional<QString> message, bool egress = false) {
    MihomoState s;
    s.status = status;
    s.errorMessage = std::move(message);
    s.egressFailed = egress;
    return s;
  };
  const QString parseLog =
      QStringLiteral("time=\"t\" level=fatal msg=\"Parse config error: proxies[0]: HK: dial fail.invalid\"");
  struct Case {
    const char* name;
    MihomoState core;
    std::optional<QString> unanswered;
    std::optional<QString> subscriptionFailure;
    const char* reason;
  } cases[] = {
      {"connected", state(MihomoStatus::connected, std::nullopt), std::nullopt, std::nullopt, ""},
      {"a refused document, without the class name",
       state(MihomoStatus::error, QStringLiteral("MihomoException: ") + parseLog), std::nullopt, std::nullopt,
       "The proxy core rejected the connection settings: proxies[0]: HK: dial fail.invalid"},
      {"traffic stopped names the node",
       state(MihomoStatus::recovering, QString::fromUtf8("代理出口检测失败"), true), std::nullopt,
       std::nullopt, "Tokyo is not answering"},
      {"the core exited", state(MihomoStatus::recovering, QString::fromUtf8("Mihomo 内核意外退出")),
       std::nullopt, std::nullopt, "The proxy core stopped unexpectedly"},
      {"a single node that did not answer after connecting", state(MihomoStatus::connected, std::nullopt),
       QStringLiteral("Tokyo"), std::nullopt, "Tokyo is not answering"},
      {"a failed subscription run", state(MihomoStatus::disconnected, std::nullopt), std::nullopt,
       QStringLiteral("Osaka is not answering. Test it again or switch subscriptions."),
       "Osaka is not answering. Test it again or switch subscriptions."},
      {"a new connect clears it", state(MihomoStatus::connecting, std::nullopt), QStringLiteral("Tokyo"),
       QStringLiteral("old"), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DashboardVmInputs inputs{
        .coreState = [&] { return std::optional(c.core); },
        .currentNode = [] { return std::optional(node(1, "Tokyo", 120)); },
        .unansweredNode = [&] { return c.unanswered; },
        .subscriptionFailure = [&] { return c.subscriptionFailure; },
    };
    EXPECT_EQ(deriveDashboardVm(inputs, now).reason.toStdString(), std::string(c.reason));
  }
}

TEST(DashboardVmTest, ProviderDerivesAgainOnRefresh) {
  FakeClock clock;
  MihomoState state;
  DashboardVmProvider provider({.coreState = [&] { return std::optional(state); }}, clock);
  QSignalSpy changed(&provider, &StateNotifier::changed);
  EXPECT_EQ(provider.value().status, MihomoStatus::disconnected);
  state.status = MihomoStatus::connected;
  state.connectedSince = clock.now();
  provider.refresh();
  EXPECT_EQ(changed.count(), 1);
  clock.advance(Millis(2000));
  provider.refresh();
  EXPECT_EQ(provider.value().connectedFor, std::chrono::seconds(2)) << "fixed at derivation";
}

TEST(TunnelModeTest, DisplayText) {
  const char* tun = "TUN";  // no Windows adapter names on Linux
  AppI18n::setActiveLanguage(QStringLiteral("en"));
  EXPECT_EQ(displayText(TunnelMode::systemProxy), "System proxy");
  EXPECT_EQ(displayText(TunnelMode::wintun), tun);
  AppI18n::setActiveLanguage(QStringLiteral("zh"));
  EXPECT_EQ(displayText(TunnelMode::systemProxy), QString::fromUtf8("系统代理"));
  EXPECT_EQ(displayText(TunnelMode::wintun), tun);
}

}  // namespace
}  // namespace zelk
