#pragma once

#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QStringList>

#include <gtest/gtest.h>

#include "core/base/fake_clock.h"
#include "core/storage/app_storage.h"
#include "core/storage/box_store.h"
#include "features/connect/state/desktop_connection_controller.h"
#include "features/nodes/models/subscription_binding.h"
#include "platform/system_proxy.h"
#include "tests/support/task_runner.h"
#include "tests/support/test_env.h"

namespace zelk::test {

using Json = nlohmann::ordered_json;

// A core supervisor that follows a script: starts can be held open or made
// to fail, and every call is noted in order.
class ScriptedCore final : public ConnectionCore {
 public:
  State<MihomoState> coreState;
  QStringList calls;
  QString runningConfig;
  std::optional<SharedResult<>> holdStart;
  std::optional<QString> startFailure;
  // As the real supervisor: a stop that comes in while a start is held ends
  // that start without a core and without an error.
  bool stopOvertakesStart = false;
  // Holds the next stop open; nothing cuts it short.
  std::optional<SharedResult<>> holdStop;
  std::optional<Json> proxiesAnswer;  // none: "Proxy" with the config's proxy names
  QStringList selected;
  // The delay the "Proxy" group verifies with, by the node name it runs.
  std::function<int(const QString& config)> verifyDelay = [](const QString&) { return 120; };
  GroupTestCallback groupCallback;
  int configurations = 0;

  State<MihomoState>& state() override { return coreState; }
  QCoro::Task<> start(QString configuration) override {
    calls << QStringLiteral("start");
    return launch(configuration);
  }
  QCoro::Task<> restart(QString configuration) override {
    calls << QStringLiteral("restart");
    return launch(configuration);
  }
  QCoro::Task<> stop() override {
    calls << QStringLiteral("stop");
    if (holdStop) {
      SharedResult<> hold = *holdStop;
      holdStop.reset();
      co_await hold;
    }
    ++m_generation;
    // The real supervisor's stop ends the wait of a start in flight.
    if (stopOvertakesStart && m_heldStart) std::exchange(m_heldStart, std::nullopt)->complete();
    runningConfig.clear();
    setStatus(MihomoStatus::disconnected);
    co_return;
  }
  QCoro::Task<> reload(QString configuration) override {
    calls << QStringLiteral("reload");
    ++configurations;
    runningConfig = configuration;
    co_return;
  }
  QCoro::Task<> updateProcessRules(QStringList lines) override {
    calls << QStringLiteral("rules ") + lines.join(QLatin1Char(' '));
    co_return;
  }
  std::optional<QString> runningConfiguration() const override {
    if (runningConfig.isEmpty()) return std::nullopt;
    return runningConfig;
  }
  QCoro::Task<Json> getProxies() override {
    Json answer;
    if (proxiesAnswer) {
      answer = *proxiesAnswer;
    } else {
      Json names = Json::array();
      const Json config = Json::parse(runningConfig.toStdString(), nullptr, false);
      if (config.is_object() && config.contains("proxy-groups")) {
        for (const Json& group : config["proxy-groups"]) {
          if (group.value("name", "") == "Proxy") names = group["proxies"];
        }
      }
      answer = Json{{"Proxy", Json{{"all", names}}}};
    }
    co_return answer;
  }
  QCoro::Task<> selectProxy(QString name) override {
    selected << name;
    co_return;
  }
  QCoro::Task<int> verifySelectedConnection() override {
    const int delay = runningConfig.isEmpty() ? -1 : verifyDelay(runningConfig);
    co_return delay;
  }
  QCoro::Task<> refreshProtection() override {
    calls << QStringLiteral("refreshProtection");
    co_return;
  }
  void setGroupTestResultCallback(GroupTestCallback callback) override {
    groupCallback = std::move(callback);
  }
  // The port of the running document's controller, as the supervisor follows it.
  int controllerPort() const override { return documentControllerPort(runningConfig); }
  static int documentControllerPort(const QString& config) {
    const Json document = Json::parse(config.toStdString(), nullptr, false);
    if (!document.is_object() || !document.contains("external-controller")) return 0;
    return QString::fromStdString(document["external-controller"].get<std::string>())
        .section(QLatin1Char(':'), -1)
        .toInt();
  }

  void setStatus(MihomoStatus status) {
    MihomoState next = coreState.value();
    next.status = status;
    coreState.set(next);
  }
  bool runsNode(const QString& name) const {
    return runningConfig.contains(QLatin1Char('"') + name + QLatin1Char('"'));
  }

 private:
  QCoro::Task<> launch(QString configuration) {
    setStatus(MihomoStatus::connecting);
    const int generation = ++m_generation;
    if (holdStart) {
      SharedResult<> hold = *holdStart;
      holdStart.reset();
      m_heldStart = hold;
      co_await hold;
    }
    if (stopOvertakesStart && generation != m_generation) co_return;
    if (startFailure) {
      setStatus(MihomoStatus::error);
      throw std::runtime_error(startFailure->toStdString());
    }
    ++configurations;
    runningConfig = configuration;
    setStatus(MihomoStatus::connected);
  }

  int m_generation = 0;
  std::optional<SharedResult<>> m_heldStart;
};

// Node, group and subscription lists in memory, with tests answered from a table.
class MemoryNodes final : public ConnectionNodes {
 public:
  std::optional<std::vector<Node>> nodeList = std::vector<Node>{};
  std::optional<std::vector<NodeGroup>> groupList = std::vector<NodeGroup>{};
  std::vector<NodeSubscription> subscriptionList;
  State<std::optional<std::int64_t>> nodeId;
  State<std::optional<std::int64_t>> groupId;
  bool testRunning = false;
  std::map<std::int64_t, int> latencies;  // test answers; missing: 0
  std::vector<std::vector<std::int64_t>> groupTests;
  std::vector<std::int64_t> refreshed;
  std::function<void(std::int64_t id)> onRefresh;
  std::optional<SharedResult<>> holdTest;
  std::vector<CancelHandle> testCancels;  // the handle each connection test was given
  QString lastTestUrl;
  Clock* clock = nullptr;

  MemoryNodes() {
    QObject::connect(&nodeId, &StateNotifier::changed, this, &ConnectionNodes::changed);
    QObject::connect(&groupId, &StateNotifier::changed, this, &ConnectionNodes::changed);
  }

  std::optional<std::vector<Node>> nodes() const override { return nodeList; }
  std::optional<std::vector<NodeGroup>> groups() const override { return groupList; }
  std::vector<NodeSubscription> subscriptions() const override { return subscriptionList; }
  SharedResult<> nodesLoaded() override { return SharedResult<>::completed(); }
  SharedResult<> groupsLoaded() override { return SharedResult<>::completed(); }
  State<std::optional<std::int64_t>>& currentNodeId() override { return nodeId; }
  State<std::optional<std::int64_t>>& currentNodeGroupId() override { return groupId; }
  bool nodeTestRunning() const override { return testRunning; }

  SharedResult<Latencies> testGroupConnectionNodes(std::vector<std::int64_t> ids, QString url) override {
    groupTests.push_back(ids);
    lastTestUrl = url;
    return SharedResult<Latencies>::completed(answer(ids, {}));
  }
  SharedResult<Latencies> testConnectionNodes(std::vector<std::int64_t> ids,
                                              std::function<void(int, int)> onProgress,
                                              CancelHandle cancel) override {
    testCancels.push_back(cancel);
    return SharedResult<Latencies>::run(connectionRun(ids, onProgress));
  }
  SharedResult<> recordConnectionTestResults(Latencies results, std::optional<Keys>, QString url) override {
    if (url.isEmpty()) url = defaultNodeProbeUrl();
    for (Node& node : *nodeList) {
      const auto r = results.find(node.id);
      if (r == results.end()) continue;
      node.latencyMs = r->second;
      node.connectionTestedAt = clock->now();
      node.connectionTestUrl = url;
      node.status = r->second > 0 ? NodeStatus::active : NodeStatus::unreachable;
    }
    emit changed();
    return SharedResult<>::completed();
  }
  SharedResult<> refreshSubscription(std::int64_t id) override {
    refreshed.push_back(id);
    for (NodeSubscription& s : subscriptionList) {
      if (s.id == id) s.updatedAt = clock->now();
    }
    if (onRefresh) onRefresh(id);
    emit changed();
    return SharedResult<>::completed();
  }

  void setNodes(std::vector<Node> nodes) {
    nodeList = std::move(nodes);
    emit changed();
  }

 private:
  Latencies answer(const std::vector<std::int64_t>& ids, const std::function<void(int, int)>& onProgress) {
    Latencies out;
    int done = 0;
    for (std::int64_t id : ids) {
      out[id] = latencies.count(id) ? latencies[id] : 0;
      if (onProgress) onProgress(++done, static_cast<int>(ids.size()));
    }
    return out;
  }
  QCoro::Task<Latencies> connectionRun(std::vector<std::int64_t> ids,
                                       std::function<void(int, int)> onProgress) {
    if (holdTest) {
      SharedResult<> hold = *holdTest;
      co_await hold;
    }
    Latencies out = answer(ids, onProgress);
    co_return out;
  }
};

class RecordingSystemProxy final : public SystemProxy {
 public:
  QStringList calls;
  std::optional<QString> enableFailure;
  SharedResult<> enable(const QString& host, int port) override {
    calls << QStringLiteral("enable %1:%2").arg(host).arg(port);
    if (enableFailure) {
      return SharedResult<>::failed(
          std::make_exception_ptr(std::runtime_error(enableFailure->toStdString())));
    }
    return SharedResult<>::completed();
  }
  SharedResult<> disable() override {
    calls << QStringLiteral("disable");
    return SharedResult<>::completed();
  }
  SharedResult<> recoverStaleProxy() override { return SharedResult<>::completed(); }
  SharedResult<> verifyApplied(bool) override { return SharedResult<>::completed(); }
  std::optional<QString> unavailableReason() const override { return unavailable; }
  std::optional<QString> unavailable;
};

inline Node makeNode(std::int64_t id, int latency = -1) {
  Node node;
  node.id = id;
  node.name = QStringLiteral("n%1").arg(id);
  node.protocol = NodeProtocol::socks5;
  node.server = QStringLiteral("10.1.0.%1").arg(id % 250 + 1);
  node.port = 1080;
  node.link = QStringLiteral("socks5://%1:1080#n%2").arg(node.server).arg(id);
  node.latencyMs = latency;
  return node;
}

// The controller over scripted neighbours and a settings box of its own.
struct ControllerRig {
  FakeClock clock;
  BoxStore store;
  std::shared_ptr<Box> box;
  std::unique_ptr<AppStorage> storage;
  ScriptedCore core;
  ConnectionCore* realCore = nullptr;  // used instead of the script when set
  Clock* controllerClock = nullptr;    // the fake clock unless set
  MemoryNodes nodes;
  RecordingSystemProxy systemProxy;
  std::unique_ptr<ProxyListenerState> listeners;
  std::unique_ptr<ConnectionOutletState> outlet;
  std::unique_ptr<DesktopConnectionController> controller;
  State<std::optional<std::int64_t>> activePolicyId;
  State<std::optional<std::int64_t>> activatingPolicyId;
  std::optional<Policy> activePolicy;
  bool processRouting = false;
  std::vector<ProcessRule> processRules;
  std::vector<LanProxyAddress> lanAddresses;
  // This machine's own global addresses, as the controller reads them.
  QStringList ownAddresses;
  bool administrator = true;
  QString controllerSecret = QStringLiteral("secret");
  QString sourceGeoPassword = QStringLiteral("map-source-secret");
  int elevations = 0;
  // Whose the right is: the core's, while a connection needs it (Linux), or
  // the program's for its life (Windows).
  bool coreHoldsTheRight = true;
  // The right as Linux gives it: in place (no relaunch), until released.
  bool grantsInPlace = false;
  bool granted = false;
  int releases = 0;
  int historyClears = 0;
  // Loopback ports another program listens on; every other one is free.
  std::set<int> busyPorts;
  std::vector<std::tuple<LogLevel, QString, QString>> logs;

  ControllerRig() {
    static int serial = 0;
    store.setFolder(sandboxRoot() + QStringLiteral("/controller-boxes%1").arg(++serial));
    auto opening = store.open(QStringLiteral("settings"));
    settle(opening);
    box = opening.get();
    storage = std::make_unique<AppStorage>(box);
    nodes.clock = &clock;
  }

  DesktopConnectionController& make() {
    listeners = std::make_unique<ProxyListenerState>(*storage);
    listeners->setAddressLoader([this]() -> QCoro::Task<std::vector<LanProxyAddress>> {
      std::vector<LanProxyAddress> found = lanAddresses;
      co_return found;
    });
    listeners->setBindingCheck([](QString, int) -> QCoro::Task<> { co_return; });
    outlet = std::make_unique<ConnectionOutletState>(nodes, *storage);
    DesktopConnectionController::Dependencies deps;
    deps.core = realCore != nullptr ? realCore : &core;
    deps.nodes = &nodes;
    deps.outlet = outlet.get();
    deps.storage = storage.get();
    deps.listeners = listeners.get();
    deps.systemProxy = &systemProxy;
    deps.routing.activePolicy = [this] { return activePolicy; };
    deps.routing.activePolicyId = &activePolicyId;
    deps.routing.activatingPolicyId = &activatingPolicyId;
    deps.routing.processRoutingEnabled = [this] { return processRouting; };
    deps.routing.processRules = [this] { return processRules; };
    deps.privilege.isAdministrator = [this]() -> QCoro::Task<bool> {
      const bool answer = administrator || granted;
      co_return answer;
    };
    deps.privilege.restartElevated = [this]() -> QCoro::Task<> {
      ++elevations;
      if (grantsInPlace) granted = true;
      co_return;
    };
    deps.privilege.release = [this]() -> QCoro::Task<> {
      ++releases;
      granted = false;
      co_return;
    };
    deps.privilege.coreHoldsTheRight = coreHoldsTheRight;
    deps.controllerSecret = [this] { return std::optional<QString>(controllerSecret); };
    deps.sourceGeoPassword = sourceGeoPassword;
    deps.clearTrafficHistory = [this] { ++historyClears; };
    deps.log = [this](LogLevel level, const QString& category, const QString& message) {
      logs.emplace_back(level, category, message);
    };
    deps.clock = controllerClock != nullptr ? controllerClock : &clock;
    deps.ownAddresses = [this] { return ownAddresses; };
    deps.loopbackPortFree = [this](int port) -> QCoro::Task<bool> {
      const bool free = !busyPorts.count(port);
      co_return free;
    };
    controller = std::make_unique<DesktopConnectionController>(std::move(deps));
    return *controller;
  }

  // Runs the event loop (and the fake clock's short timers) until done.
  template <typename T>
  bool drive(const SharedResult<T>& result) {
    QDeadlineTimer deadline(30000);
    while (!result.isDone() && !deadline.hasExpired()) {
      QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
      if (result.isDone()) break;
      const auto due = clock.nextDueIn();
      if (due) clock.advance(std::max(*due, Millis(1)));
    }
    return result.isDone();
  }
  // The error text of a finished result, empty for success.
  QString outcome(const SharedResult<>& result) {
    if (!drive(result)) return QStringLiteral("<not finished>");
    try {
      result.get();
    } catch (const std::exception& e) {
      return QString::fromUtf8(e.what());
    }
    return {};
  }
  bool hasLog(const QString& text) const {
    for (const auto& entry : logs) {
      if (std::get<2>(entry).contains(text)) return true;
    }
    return false;
  }
  NodeSubscription subscription(std::int64_t id, std::vector<std::int64_t> nodeIds,
                                std::optional<WallTime> updatedAt) {
    NodeSubscription s;
    s.id = id;
    s.name = QStringLiteral("sub%1").arg(id);
    s.url = QStringLiteral("https://sub.test/%1").arg(id);
    s.nodeIds = std::move(nodeIds);
    s.updatedAt = updatedAt;
    return s;
  }
  Node tested(std::int64_t id, int latency, Millis ago = Millis(60'000)) {
    Node node = makeNode(id, latency);
    node.connectionTestedAt = clock.now() - ago;
    node.connectionTestUrl = defaultNodeProbeUrl();
    node.status = latency > 0 ? NodeStatus::active : NodeStatus::unreachable;
    return node;
  }
};

}  // namespace zelk::test
