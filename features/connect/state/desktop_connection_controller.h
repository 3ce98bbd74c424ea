#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include <QString>

#include "core/base/cancel_token.h"
#include "core/base/clock.h"
#include "core/base/serial_chain.h"
#include "core/diagnostics/connection_log.h"
#include "features/connect/state/connection_outlet_state.h"
#include "features/connect/state/connection_seams.h"
#include "features/connect/state/proxy_listener_state.h"
#include "ui/services/neighbour_services.h"

namespace zelk {

class AppStorage;
class SystemProxy;

// The nodes and groups one generated configuration contains.
struct ConnectionConfigurationScope {
  std::vector<Node> nodes;
  std::vector<NodeGroup> groups;
};

ConnectionConfigurationScope buildConnectionConfigurationScope(const std::vector<NodeGroup>& groups,
                                                               const std::vector<Node>& nodes,
                                                               std::optional<std::int64_t> frontProxyNodeId,
                                                               const std::vector<ProcessRule>& processRules,
                                                               const std::optional<NodeGroup>& runtimeGroup,
                                                               const std::optional<Node>& currentNode);

// The targets of rule `lines` that name a node or a group of the lists but
// no proxy or group of `document`: what a rebuilt document would add.
std::set<QString> processRuleTargetsToAdd(const QString& document, const QStringList& lines,
                                          const std::vector<Node>& nodes,
                                          const std::vector<NodeGroup>& groups);

// Core proxy name -> node id, by position: the builder writes one proxy entry
// per node with a non-blank link, in node order. Empty when the counts differ
// or the text is no JSON map with a "proxies" list.
std::map<QString, std::int64_t> proxyNodeIdsFromConfig(const QString& configuration,
                                                       const std::vector<Node>& nodes);

// The core proxy name of the group member carrying the newest live connection.
std::optional<QString> latestGroupConnectionLeaf(const nlohmann::ordered_json& connections,
                                                 const std::map<QString, std::int64_t>& proxyNodeIds,
                                                 const std::set<std::int64_t>& memberNodeIds);

// Identifies a group together with its members' share links.
QString nodeGroupSignature(const NodeGroup& group, const std::vector<Node>& nodes);

// The group's members in preflight order (last picked and fresh first).
std::vector<Node> orderedNodeGroupCandidates(const NodeGroup& group, const std::vector<Node>& nodes,
                                             const std::optional<QString>& lastLink, WallTime now);
// The group with the picked node first, then the fresh members that did not fail.
NodeGroup fastPreflightRuntimeGroup(const NodeGroup& group, const std::vector<Node>& nodes,
                                    std::int64_t pickedNodeId, const std::set<std::int64_t>& failedNodeIds,
                                    WallTime now);

// Freshness and order of a subscription's members.
std::vector<Node> subscriptionMembers(const NodeSubscription& subscription, const std::vector<Node>& nodes);
std::vector<Node> orderedSubscriptionCandidates(const NodeSubscription& subscription,
                                                const std::vector<Node>& nodes, WallTime now);
bool subscriptionUpdateIsFresh(const NodeSubscription& subscription, WallTime now);
bool subscriptionTestsAreFresh(const NodeSubscription& subscription, const std::vector<Node>& nodes,
                               WallTime now);
// Test progress is published at every step-th completion: (total + 49) / 50, within 1..64.
int subscriptionTestProgressStep(int total);

// The effects of trying subscription candidates one by one.
struct SubscriptionCandidateOperations {
  std::function<bool()> isCurrent;
  std::function<void(int attempt, int count)> progress;
  std::function<void(const Node& node, const QString& error)> onError;
  std::function<QCoro::Task<>(Node node, int delay)> record;
  std::function<QCoro::Task<>(Node node)> connect;
  std::function<QCoro::Task<bool>(Node node)> eligible;
  std::function<QCoro::Task<>()> stop;
  std::function<QCoro::Task<int>()> verify;
};
// The first candidate whose verified delay is above 0, or none.
QCoro::Task<std::optional<Node>> connectSubscriptionCandidates(std::vector<Node> candidates,
                                                               SubscriptionCandidateOperations operations);

// The one connection controller: every connect, disconnect and outlet choice
// passes through it. Applies of the configuration run one at a time on a
// chain of their own; subscription runs are queued on another chain and
// superseded by a generation counter.
class DesktopConnectionController final : public app::DesktopConnectionController {
  Q_OBJECT
 public:
  using LogFn = std::function<void(LogLevel, const QString& category, const QString& message)>;

  struct Dependencies {
    ConnectionCore* core = nullptr;
    ConnectionNodes* nodes = nullptr;
    ConnectionOutletState* outlet = nullptr;
    AppStorage* storage = nullptr;
    ProxyListenerState* listeners = nullptr;
    SystemProxy* systemProxy = nullptr;
    ConnectionRouting routing;
    ConnectionPrivilege privilege;
    std::function<std::optional<QString>()> controllerSecret;
    // The map-source listener's password for this run, shared with the map's
    // lookup; the controller makes one of its own when none is given.
    QString sourceGeoPassword;
    std::function<void()> clearTrafficHistory;
    // A port the system gave a loopback server socket just closed again.
    std::function<QCoro::Task<int>()> freeLoopbackPort;
    // Whether a loopback server socket can listen on the port now.
    std::function<QCoro::Task<bool>(int port)> loopbackPortFree;
    // This machine's own addresses outside the private ranges
    // (LanProxyAddress::ownGlobalAddresses unless given).
    std::function<QStringList()> ownAddresses;
    LogFn log;
    Clock* clock = nullptr;
  };

  explicit DesktopConnectionController(Dependencies deps, QObject* parent = nullptr);
  ~DesktopConnectionController() override;

  // The frame's interface.
  SharedResult<> connect() override;
  SharedResult<> disconnect() override;
  SharedResult<> selectNode(const app::OutletEntry& node) override;
  SharedResult<> selectNodeGroup(const app::OutletEntry& group) override;
  SharedResult<> selectPolicy(const app::OutletEntry& policy) override;
  SharedResult<> setSystemProxyEnabled(bool enabled) override;

  SharedResult<> reconnect();
  SharedResult<> connectSubscription(const NodeSubscription& subscription);
  SharedResult<> selectNode(const Node& node);
  SharedResult<> selectNodeGroup(const NodeGroup& group);
  SharedResult<> selectSubscription(const NodeSubscription& subscription);
  SharedResult<> selectPolicy(const Policy& policy);
  SharedResult<> setFrontProxy(std::optional<Node> node);
  SharedResult<> reconfigureIfConnected(bool preflightGroup = false);
  SharedResult<> setKillSwitchEnabled(bool enabled) override;
  SharedResult<> setProxyListeners(ProxyListenerSettings settings);
  // The live push of the per-application rule lines into the running core.
  SharedResult<> updateProcessRules(QStringList lines);

  // Marks the controller's container entry disposed: running work stops at its next step.
  void dispose();
  bool isDisposed() const { return m_disposed; }

  ConnectionOutletState& outlet() { return *m_deps.outlet; }
  std::optional<QString> lastPreflightSignature() const { return m_lastPreflightSignature; }
  std::int64_t subscriptionGeneration() const { return m_subscriptionGeneration; }
  // Completes when every apply queued so far has ended; never fails.
  SharedResult<> appliesIdle() const { return m_applyChain.idle(); }

  static constexpr Millis kNodeTestPoll{200};
  // How often the own addresses are read while the LAN listener runs.
  static constexpr Millis kOwnAddressPoll{5000};
  static constexpr int kPortAttempts = 5;

 private:
  struct PreflightOutcome {
    NodeGroup runtimeGroup;
    std::optional<QString> pickedLink;
  };

  SharedResult<> applyConfiguration(bool restart, bool preflightGroup);
  // `reload`: a hot reload of the running core with the new document.
  QCoro::Task<> applyRun(bool restart, bool preflightGroup, bool reload = false);
  QCoro::Task<> reconfigureRun(bool preflightGroup);
  QCoro::Task<> processRulesRun(QStringList lines);
  QCoro::Task<PreflightOutcome> preflightGroup(NodeGroup group, std::vector<Node> nodes);
  QCoro::Task<int> availableSpeedTestPort(int mixedPort, int apiPort, std::set<int> exclude);
  QCoro::Task<int> chooseControllerPort(bool coreRunning, int storedPort, int mixedPort);
  QCoro::Task<> selectPrimaryFirstTarget();
  // One delay test of a single chosen node through the running core.
  QCoro::Task<> checkSingleNode(std::uint64_t ticket);
  void forgetSingleNodeCheck();
  QCoro::Task<> validateProxyListeners(ProxyListenerSettings settings);
  QCoro::Task<> recordGroupResults(std::vector<std::pair<QString, int>> delays, QString url,
                                   std::map<QString, std::int64_t> nameToId,
                                   std::map<std::int64_t, QString> connectionKeys);

  QCoro::Task<> connectRun(bool restart);
  QCoro::Task<> disconnectRun();
  QCoro::Task<> selectNodeRun(Node node);
  QCoro::Task<> selectNodeGroupRun(NodeGroup group);
  QCoro::Task<> selectSubscriptionRun(NodeSubscription subscription);
  QCoro::Task<> selectPolicyRun(Policy policy);
  QCoro::Task<> setFrontProxyRun(std::optional<Node> node);
  QCoro::Task<> setSystemProxyRun(bool enabled);
  QCoro::Task<> setKillSwitchRun(bool enabled);
  QCoro::Task<> setProxyListenersRun(ProxyListenerSettings settings);
  QCoro::Task<> changeProxyListeners(ProxyListenerSettings settings);

  QCoro::Task<> setOutletIds(std::optional<std::int64_t> nodeId, std::optional<std::int64_t> groupId);
  QCoro::Task<> clearSubscriptionSelection();
  QCoro::Task<std::int64_t> cancelSubscriptionConnection();

  SharedResult<> startSubscriptionRun(NodeSubscription subscription, std::optional<Node> failedNode);
  QCoro::Task<> subscriptionRun(NodeSubscription subscription, std::optional<Node> failedNode,
                                std::int64_t token);
  QCoro::Task<> subscriptionBody(QString sourceKey, std::optional<Node> failedNode, std::int64_t token);
  void reportProgress(std::int64_t token, std::int64_t subscriptionId, SubscriptionConnectionPhase phase,
                      std::int64_t completed = 0, std::int64_t total = 0,
                      std::optional<QString> error = std::nullopt);
  bool runIsCurrent(std::int64_t token) const;
  std::optional<NodeSubscription> subscriptionByKey(const QString& key) const;
  void onCoreStateChanged();
  void followOwnAddresses(bool lanEnabled, QStringList inDocument);
  void checkOwnAddresses();
  QCoro::Task<> ownAddressesRun();
  void scheduleSubscriptionRecovery();
  QCoro::Task<> recoveryRun(std::int64_t generation, NodeSubscription subscription, QString key, Node node);

  std::vector<Node> nodeList() const;
  bool coreRunning() const;
  void log(LogLevel level, const QString& category, const QString& message) const;
  WallTime now() const { return m_deps.clock->now(); }

  Dependencies m_deps;
  bool m_recoveryScheduled = false;
  // Drops the outcome of a node check that a newer apply, a disconnect or
  // another choice overtook.
  std::uint64_t m_nodeCheckTicket = 0;
  bool m_disposed = false;
  std::optional<QString> m_lastPreflightSignature;
  std::optional<NodeGroup> m_lastPreflightGroup;
  std::int64_t m_subscriptionGeneration = 0;
  SerialChain m_operationChain;
  // Completes when the subscription run in flight is cancelled or overtaken,
  // so that its long waits (node tests, the download, a candidate's start)
  // end at once instead of holding up the cancel.
  SharedResult<> m_runCancelled;
  // The node test of the run in flight, cancelled with its waits: its probe
  // cores stop rather than run on for minutes beside the next run.
  CancelHandle m_runTestCancel;
  std::int64_t m_latestRunToken = 0;
  void cancelRunWaits();
  SerialChain m_applyChain;
  std::unique_ptr<Timer> m_recoveryTimer;
  // Runs while a document with the LAN listener does; the addresses it holds.
  std::unique_ptr<Timer> m_ownAddressWatch;
  QStringList m_documentOwnAddresses;
  bool m_ownAddressReloadQueued = false;
  std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

}  // namespace zelk
