#pragma once

#include <deque>
#include <optional>
#include <vector>

#include <QStringList>

#include "core/base/fake_clock.h"
#include "features/connect/views/dashboard_sources.h"
#include "tests/features/connect/support/controller_rig.h"

namespace zelk::test {

inline Node pickerNode(std::int64_t id, const QString& name, const QString& country = QStringLiteral("US"),
                       NodeProtocol protocol = NodeProtocol::trojan, int latency = 80,
                       const QString& server = QString()) {
  Node node;
  node.id = id;
  node.name = name;
  node.country = country;
  node.protocol = protocol;
  node.server = server.isEmpty() ? QStringLiteral("10.0.%1.1").arg(id) : server;
  node.port = 443;
  node.latencyMs = latency;
  return node;
}

inline Policy pickerPolicy(std::optional<std::int64_t> id, const QString& name, int rules,
                           const QString& description = QString()) {
  Policy policy;
  policy.id = id;
  policy.name = name;
  policy.emoji = QStringLiteral("\U0001F310");
  policy.description = description;
  for (int i = 0; i < rules; ++i)
    policy.rules.emplace_back(RuleType::domain, QStringLiteral("example%1.com").arg(i), RuleAction::proxy);
  return policy;
}

// One speed test held open until the test completes it.
inline QCoro::Task<SpeedTestResult> heldSpeedTest(SharedResult<SpeedTestResult> hold) {
  SpeedTestResult result = co_await hold;
  co_return result;
}

// Holders and fakes behind every source of the dashboard; operations are noted
// and answer `outcome`.
struct DashboardRig {
  FakeClock clock;
  State<DashboardVm> vm;
  State<TrafficHistory> history{TrafficHistory::empty()};
  State<bool> preflight{false};
  State<SubscriptionConnectionProgress> progress;
  MemoryNodes lists;
  State<std::optional<std::int64_t>> frontProxyId;
  std::optional<Node> currentNode;
  std::optional<NodeGroup> currentGroup;
  std::optional<NodeSubscription> currentSubscription;
  std::optional<std::vector<Policy>> policies;
  std::optional<Policy> activePolicy;
  std::optional<int> speedPort = 4100;
  SpeedTestGate gate{false};
  QString locale = QStringLiteral("system");
  QStringList calls;
  SharedResult<> outcome = SharedResult<>::completed();
  struct Run {
    int port;
    SpeedTestService::OnProgress report;
    SharedResult<SpeedTestResult> hold;
  };
  std::deque<Run> runs;

  DashboardSources sources() {
    DashboardSources s;
    s.clock = &clock;
    s.vm = &vm;
    s.history = &history;
    s.preflight = &preflight;
    s.progress = &progress;
    s.lists = &lists;
    s.frontProxyNodeId = &frontProxyId;
    s.currentNode = [this] { return currentNode; };
    s.currentNodeGroup = [this] { return currentGroup; };
    s.currentSubscription = [this] { return currentSubscription; };
    s.policies = [this] { return policies; };
    s.activePolicy = [this] { return activePolicy; };
    s.speedTestPort = [this] { return speedPort; };
    s.speedTest = [this](int port, SpeedTestService::OnProgress report) {
      runs.push_back({port, report, SharedResult<SpeedTestResult>()});
      return heldSpeedTest(runs.back().hold);
    };
    s.speedTestGate = &gate;
    s.storedLocale = [this] { return locale; };
    s.setLocale = [this](QString code) {
      locale = code;
      calls << QStringLiteral("locale ") + code;
      return SharedResult<>::completed();
    };
    DashboardOperations& ops = s.operations;
    ops.connect = [this] { return note(QStringLiteral("connect")); };
    ops.reconnect = [this] { return note(QStringLiteral("reconnect")); };
    ops.disconnect = [this] { return note(QStringLiteral("disconnect")); };
    ops.selectNode = [this](Node node) { return note(QStringLiteral("node ") + node.name); };
    ops.selectSubscription = [this](NodeSubscription sub) {
      return note(QStringLiteral("subscription ") + sub.name);
    };
    ops.selectNodeGroup = [this](NodeGroup group) { return note(QStringLiteral("group ") + group.name); };
    ops.setFrontProxy = [this](std::optional<Node> node) {
      return note(QStringLiteral("front ") + (node ? node->name : QStringLiteral("none")));
    };
    ops.selectPolicy = [this](Policy policy) { return note(QStringLiteral("policy ") + policy.name); };
    return s;
  }

  SharedResult<> note(const QString& call) {
    calls << call;
    return outcome;
  }
  void setStatus(MihomoStatus status, bool protection = false) {
    DashboardVm next = vm.value();
    next.status = status;
    next.protectionActive = protection;
    vm.set(next);
  }
};

}  // namespace zelk::test
