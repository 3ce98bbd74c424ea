#include "features/connect/state/desktop_connection_controller.h"

#include <QHostAddress>
#include <QTcpServer>

#include "core/base/error_text.h"
#include "core/base/state_error.h"
#include "core/i18n/app_i18n.h"
#include "core/mihomo/loopback_proxy_credentials.h"
#include "core/mihomo/user_error_text.h"
#include "core/storage/app_storage.h"
#include "core/text/format_error.h"
#include "engine/core_routing_mark.h"
#include "features/connect/services/core_config/yaml_builder.h"
#include "features/connect/services/outside_hosts.h"
#include "features/nodes/models/subscription_binding.h"
#include "features/nodes/services/node_connection_key.h"
#include "platform/system_proxy.h"

namespace zelk {

namespace {

const QString kConnection = QStringLiteral("connection");
const QString kProxy = QStringLiteral("proxy");

FormatError formatError(const QString& message) { return FormatError(message.toStdString()); }

FormatError noSelection() {
  return formatError(AppI18n::pickCurrent(QStringLiteral("Select a node or node group first"),
                                          QStringLiteral("请先选择节点或节点组")));
}
FormatError subscriptionRemoved() {
  return formatError(AppI18n::pickCurrent(QStringLiteral("Subscription removed. Select another source."),
                                          QStringLiteral("订阅已删除，请重新选择")));
}
FormatError noAvailableNodes() {
  return formatError(AppI18n::pickCurrent(QStringLiteral("The current exit has no available nodes"),
                                          QStringLiteral("当前出口没有可用节点")));
}
FormatError noGroupNodePassed() {
  return formatError(AppI18n::pickCurrent(QStringLiteral("No node in the group passed the connection test"),
                                          QStringLiteral("节点组真连接检测未找到可用节点")));
}
FormatError noSubscriptionNodePassed(const std::vector<Node>& members) {
  // With one node there is nothing to switch to within the subscription:
  // name the node that failed.
  if (members.size() == 1) {
    return formatError(AppI18n::pickCurrent(QStringLiteral("{name} is not answering. Test it again or switch "
                                                           "subscriptions."),
                                            QStringLiteral("{name} 没有响应，请重新检测或切换其他订阅"))
                           .replace(QStringLiteral("{name}"), members.front().name));
  }
  return formatError(AppI18n::pickCurrent(
      QStringLiteral(
          "No node in this subscription passed the connection test. Test again or switch subscriptions."),
      QStringLiteral("该订阅没有通过真连接检测的可用节点，请检测或切换其他订阅")));
}
FormatError lanAddressUnavailable() {
  return formatError(AppI18n::pickCurrent(QStringLiteral("Select an available LAN IP address."),
                                          QStringLiteral("请选择当前可用的局域网 IP")));
}

// The policy every apply uses while none is active: everything to the proxy.
Policy fallbackPolicy() {
  Policy policy;
  policy.name = AppI18n::pickCurrent(QStringLiteral("Default proxy"), QStringLiteral("默认代理"));
  policy.emoji = QStringLiteral("⚡");
  policy.rules.emplace_back(RuleType::match, QString(), RuleAction::proxy);
  return policy;
}

bool running(MihomoStatus status) {
  return status == MihomoStatus::connected || status == MihomoStatus::recovering;
}

// The controller no longer exists: work still running ends without touching it.
class ControllerGone : public std::runtime_error {
 public:
  ControllerGone() : std::runtime_error("the connection controller was disposed") {}
};

void ensureAlive(const std::shared_ptr<bool>& alive) {
  if (!*alive) throw ControllerGone();
}

}  // namespace

DesktopConnectionController::DesktopConnectionController(Dependencies deps, QObject* parent)
    : app::DesktopConnectionController(parent), m_deps(std::move(deps)) {
  if (m_deps.clock == nullptr) m_deps.clock = &Clock::system();
  if (m_deps.sourceGeoPassword.isEmpty()) m_deps.sourceGeoPassword = randomToken(24);
  if (!m_deps.log) {
    m_deps.log = [](LogLevel level, const QString& category, const QString& message) {
      ConnectionLog::instance().record(level, category, message);
    };
  }
  if (!m_deps.freeLoopbackPort) {
    m_deps.freeLoopbackPort = []() -> QCoro::Task<int> {
      QTcpServer server;
      if (!server.listen(QHostAddress::LocalHost, 0)) co_return 0;
      const int port = server.serverPort();
      server.close();
      co_return port;
    };
  }
  if (!m_deps.ownAddresses) m_deps.ownAddresses = [] { return LanProxyAddress::ownGlobalAddresses(); };
  if (!m_deps.loopbackPortFree) {
    m_deps.loopbackPortFree = [](int port) -> QCoro::Task<bool> {
      QTcpServer server;
      const bool free = server.listen(QHostAddress::LocalHost, quint16(port));
      server.close();
      co_return free;
    };
  }
  QObject::connect(&m_deps.core->state(), &StateNotifier::changed, this, [this] { onCoreStateChanged(); });
}

DesktopConnectionController::~DesktopConnectionController() {
  m_disposed = true;
  *m_alive = false;
}

void DesktopConnectionController::dispose() {
  m_disposed = true;
  if (CancelHandle test = std::exchange(m_runTestCancel, nullptr)) test->cancel();
  QObject::disconnect(&m_deps.core->state(), nullptr, this, nullptr);
  m_recoveryTimer.reset();
  m_ownAddressWatch.reset();
}

void DesktopConnectionController::log(LogLevel level, const QString& category, const QString& message) const {
  m_deps.log(level, category, message);
}

std::vector<Node> DesktopConnectionController::nodeList() const {
  return m_deps.nodes->nodes().value_or(std::vector<Node>{});
}

bool DesktopConnectionController::coreRunning() const { return running(m_deps.core->state().value().status); }

std::optional<NodeSubscription> DesktopConnectionController::subscriptionByKey(const QString& key) const {
  for (const NodeSubscription& subscription : m_deps.nodes->subscriptions()) {
    if (subscriptionSourceKey(subscription.id, subscription.url) == key) return subscription;
  }
  return std::nullopt;
}

// ---------------------------------------------------------------- operations

SharedResult<> DesktopConnectionController::connect() { return SharedResult<>::run(connectRun(false)); }

SharedResult<> DesktopConnectionController::reconnect() { return SharedResult<>::run(connectRun(true)); }

QCoro::Task<> DesktopConnectionController::connectRun(bool restart) {
  ConnectionOutletState& outlet = *m_deps.outlet;
  if (outlet.nodeGroupPreflight().value()) co_return;
  if (const std::optional<NodeSubscription> subscription = outlet.currentSubscription()) {
    SharedResult<> run = startSubscriptionRun(*subscription, std::nullopt);
    co_await run;
    co_return;
  }
  if (outlet.selectedSubscriptionKey().value()) throw subscriptionRemoved();
  SharedResult<> applying = applyConfiguration(restart, true);
  co_await applying;
}

SharedResult<> DesktopConnectionController::connectSubscription(const NodeSubscription& subscription) {
  return startSubscriptionRun(subscription, std::nullopt);
}

SharedResult<> DesktopConnectionController::disconnect() { return SharedResult<>::run(disconnectRun()); }

QCoro::Task<> DesktopConnectionController::disconnectRun() {
  const auto alive = m_alive;
  QCoro::Task<std::int64_t> cancelling = cancelSubscriptionConnection();
  const std::int64_t generation = co_await cancelling;
  if (!*alive || m_disposed || m_subscriptionGeneration != generation) co_return;
  std::exception_ptr failure;
  try {
    QCoro::Task<> stopping = m_deps.core->stop();
    co_await stopping;
  } catch (...) {
    failure = std::current_exception();
  }
  if (!*alive) co_return;
  // No connection, no right for the core.
  if (m_deps.privilege.release) {
    try {
      QCoro::Task<> releasing = m_deps.privilege.release();
      co_await releasing;
    } catch (...) {
      if (!failure) failure = std::current_exception();
    }
    if (!*alive) co_return;
  }
  m_deps.outlet->speedTestProxyPortState().set(std::nullopt);
  m_deps.outlet->sourceGeoProxyPortState().set(std::nullopt);
  if (m_deps.clearTrafficHistory) m_deps.clearTrafficHistory();
  if (failure) std::rethrow_exception(failure);
}

SharedResult<> DesktopConnectionController::selectNode(const app::OutletEntry& entry) {
  Node node;
  node.id = entry.id;
  node.name = entry.name;
  return selectNode(node);
}

SharedResult<> DesktopConnectionController::selectNode(const Node& node) {
  return SharedResult<>::run(selectNodeRun(node));
}

QCoro::Task<> DesktopConnectionController::selectNodeRun(Node node) {
  const auto alive = m_alive;
  QCoro::Task<> clearing = clearSubscriptionSelection();
  co_await clearing;
  ensureAlive(alive);
  QCoro::Task<> choosing = setOutletIds(node.id, std::nullopt);
  co_await choosing;
  ensureAlive(alive);
  SharedResult<> reconfiguring = reconfigureIfConnected(false);
  co_await reconfiguring;
}

// Both selected ids in the holders and in storage (a none deletes its key),
// then the front proxy of the outbound they name.
QCoro::Task<> DesktopConnectionController::setOutletIds(std::optional<std::int64_t> nodeId,
                                                        std::optional<std::int64_t> groupId) {
  const auto alive = m_alive;
  m_deps.nodes->currentNodeId().set(nodeId);
  m_deps.nodes->currentNodeGroupId().set(groupId);
  SharedResult<> storeNode = m_deps.storage->setLastNodeId(nodeId);
  SharedResult<> storeGroup = m_deps.storage->setLastNodeGroupId(groupId);
  co_await storeNode;
  co_await storeGroup;
  ensureAlive(alive);
  m_deps.outlet->invalidateFrontProxy();
}

SharedResult<> DesktopConnectionController::selectNodeGroup(const app::OutletEntry& entry) {
  NodeGroup group;
  group.id = entry.id;
  group.name = entry.name;
  return selectNodeGroup(group);
}

SharedResult<> DesktopConnectionController::selectNodeGroup(const NodeGroup& group) {
  return SharedResult<>::run(selectNodeGroupRun(group));
}

QCoro::Task<> DesktopConnectionController::selectNodeGroupRun(NodeGroup group) {
  const auto alive = m_alive;
  QCoro::Task<> clearing = clearSubscriptionSelection();
  co_await clearing;
  ensureAlive(alive);
  if (!group.id) {
    throw formatError(AppI18n::pickCurrent(QStringLiteral("The node group has not been saved"),
                                           QStringLiteral("节点组尚未保存")));
  }
  ConnectionNodes& nodes = *m_deps.nodes;
  const std::optional<std::int64_t> previousGroup = nodes.currentNodeGroupId().value();
  const std::optional<std::int64_t> previousNode = nodes.currentNodeId().value();
  QCoro::Task<> choosing = setOutletIds(std::nullopt, group.id);
  co_await choosing;
  ensureAlive(alive);
  std::exception_ptr failure;
  try {
    SharedResult<> reconfiguring = reconfigureIfConnected(true);
    co_await reconfiguring;
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return;
  ensureAlive(alive);
  QCoro::Task<> restoring = setOutletIds(previousNode, previousGroup);
  co_await restoring;
  std::rethrow_exception(failure);
}

SharedResult<> DesktopConnectionController::selectSubscription(const NodeSubscription& subscription) {
  return SharedResult<>::run(selectSubscriptionRun(subscription));
}

QCoro::Task<> DesktopConnectionController::selectSubscriptionRun(NodeSubscription subscription) {
  const auto alive = m_alive;
  QCoro::Task<std::int64_t> cancelling = cancelSubscriptionConnection();
  const std::int64_t generation = co_await cancelling;
  if (!*alive || m_disposed || m_subscriptionGeneration != generation) co_return;
  const QString key = subscriptionSourceKey(subscription.id, subscription.url);
  if (!subscriptionByKey(key)) throw subscriptionRemoved();
  QCoro::Task<> stopping = m_deps.core->stop();
  co_await stopping;
  if (!*alive || m_disposed || m_subscriptionGeneration != generation) co_return;
  m_deps.outlet->selectedSubscriptionKey().set(key);
  m_deps.nodes->currentNodeGroupId().set(std::nullopt);
  m_deps.nodes->currentNodeId().set(std::nullopt);
  m_deps.outlet->speedTestProxyPortState().set(std::nullopt);
  m_deps.outlet->sourceGeoProxyPortState().set(std::nullopt);
  SharedResult<> storeKey = m_deps.storage->box().put(AppStorage::kSelectedSubscriptionSource, key);
  SharedResult<> dropNode = m_deps.storage->setLastNodeId(std::nullopt);
  SharedResult<> dropGroup = m_deps.storage->setLastNodeGroupId(std::nullopt);
  co_await storeKey;
  co_await dropNode;
  co_await dropGroup;
  if (!*alive || m_subscriptionGeneration != generation) co_return;
  m_deps.outlet->invalidateFrontProxy();
}

SharedResult<> DesktopConnectionController::selectPolicy(const app::OutletEntry& entry) {
  Policy policy;
  policy.id = entry.id;
  policy.name = entry.name;
  return selectPolicy(policy);
}

SharedResult<> DesktopConnectionController::selectPolicy(const Policy& policy) {
  return SharedResult<>::run(selectPolicyRun(policy));
}

QCoro::Task<> DesktopConnectionController::selectPolicyRun(Policy policy) {
  const auto alive = m_alive;
  if (!policy.id) {
    throw formatError(AppI18n::pickCurrent(QStringLiteral("The policy has not been saved"),
                                           QStringLiteral("策略尚未保存")));
  }
  State<std::optional<std::int64_t>>& activating = *m_deps.routing.activatingPolicyId;
  State<std::optional<std::int64_t>>& active = *m_deps.routing.activePolicyId;
  if (activating.value()) co_return;
  const std::optional<std::int64_t> previousActive = active.value();
  const std::optional<std::int64_t> previousStored = m_deps.storage->lastPolicyId();
  activating.set(policy.id);
  std::exception_ptr failure;
  try {
    active.set(policy.id);
    SharedResult<> storing = m_deps.storage->setLastPolicyId(policy.id);
    co_await storing;
    ensureAlive(alive);
    SharedResult<> reconfiguring = reconfigureIfConnected(false);
    co_await reconfiguring;
  } catch (...) {
    failure = std::current_exception();
  }
  if (!*alive) co_return;
  if (failure) {
    active.set(previousActive);
    try {
      SharedResult<> restoring = m_deps.storage->setLastPolicyId(previousStored);
      co_await restoring;
    } catch (...) {
      // The failure that made the restore necessary is the one to report.
    }
    if (*alive) activating.set(std::nullopt);
    std::rethrow_exception(failure);
  }
  activating.set(std::nullopt);
}

SharedResult<> DesktopConnectionController::setFrontProxy(std::optional<Node> node) {
  return SharedResult<>::run(setFrontProxyRun(std::move(node)));
}

QCoro::Task<> DesktopConnectionController::setFrontProxyRun(std::optional<Node> node) {
  const auto alive = m_alive;
  ConnectionOutletState& outlet = *m_deps.outlet;
  const std::optional<QString> key = outlet.currentOutboundKey();
  if (!key) throw noSelection();
  if (node) {
    bool sameAsExit = m_deps.nodes->currentNodeId().value() == node->id;
    if (const std::optional<NodeGroup> group = outlet.currentNodeGroup()) {
      sameAsExit = sameAsExit ||
                   std::find(group->nodeIds.begin(), group->nodeIds.end(), node->id) != group->nodeIds.end();
    }
    if (sameAsExit) {
      throw formatError(AppI18n::pickCurrent(QStringLiteral("The front proxy cannot be the same as the exit"),
                                             QStringLiteral("前置节点不能与落地出口相同")));
    }
  }
  const std::optional<std::int64_t> id = node ? std::optional(node->id) : std::nullopt;
  SharedResult<> storing = m_deps.storage->setFrontProxyNodeId(*key, id);
  co_await storing;
  ensureAlive(alive);
  outlet.currentFrontProxyNodeId().set(id);
  SharedResult<> reconfiguring = reconfigureIfConnected(false);
  co_await reconfiguring;
}

// A selection made while a connect is still starting the core would see
// "connecting" and be dropped, leaving the core on the old outlet. The check
// therefore waits its turn behind every apply already queued.
SharedResult<> DesktopConnectionController::reconfigureIfConnected(bool preflightGroup) {
  const auto alive = m_alive;
  return m_applyChain.run([this, alive, preflightGroup]() -> QCoro::Task<> {
    if (!*alive) co_return;
    QCoro::Task<> reconfiguring = reconfigureRun(preflightGroup);
    co_await reconfiguring;
  });
}

QCoro::Task<> DesktopConnectionController::reconfigureRun(bool preflightGroup) {
  const SubscriptionConnectionPhase phase = m_deps.outlet->subscriptionConnectionProgress().value().phase;
  if (phase != SubscriptionConnectionPhase::idle && phase != SubscriptionConnectionPhase::failed) co_return;
  if (!coreRunning()) co_return;
  QCoro::Task<> applying = applyRun(true, preflightGroup);
  co_await applying;
}

SharedResult<> DesktopConnectionController::updateProcessRules(QStringList lines) {
  const auto alive = m_alive;
  return m_applyChain.run([this, alive, lines = std::move(lines)]() -> QCoro::Task<> {
    if (!*alive) co_return;
    QCoro::Task<> pushing = processRulesRun(lines);
    co_await pushing;
  });
}

// The running document holds only the nodes its outlet and the rules of the
// connect needed, and the core refuses a rule aimed at a proxy it lacks. A
// line whose target is a node or group of the lists but not of the document
// (picked as a target since) therefore reloads the core with the document
// built anew, which holds that target. Any other change only swaps the lines.
QCoro::Task<> DesktopConnectionController::processRulesRun(QStringList lines) {
  const SubscriptionConnectionPhase phase = m_deps.outlet->subscriptionConnectionProgress().value().phase;
  const bool runIdle =
      phase == SubscriptionConnectionPhase::idle || phase == SubscriptionConnectionPhase::failed;
  const std::optional<QString> running = coreRunning() ? m_deps.core->runningConfiguration() : std::nullopt;
  if (running && runIdle &&
      !processRuleTargetsToAdd(*running, lines, nodeList(),
                               m_deps.nodes->groups().value_or(std::vector<NodeGroup>{}))
           .empty()) {
    log(LogLevel::Info, kConnection,
        QStringLiteral("Reloading the core with the targets of the per-application rules"));
    QCoro::Task<> reloading = applyRun(true, false, true);
    co_await reloading;
    co_return;
  }
  QCoro::Task<> pushing = m_deps.core->updateProcessRules(std::move(lines));
  co_await pushing;
}

SharedResult<> DesktopConnectionController::setSystemProxyEnabled(bool enabled) {
  return SharedResult<>::run(setSystemProxyRun(enabled));
}

QCoro::Task<> DesktopConnectionController::setSystemProxyRun(bool enabled) {
  const auto alive = m_alive;
  // Nothing here would read the setting: the switch stays as it is.
  if (enabled) {
    if (const std::optional<QString> reason = m_deps.systemProxy->unavailableReason())
      throw StateError(*reason);
  }
  SharedResult<> storing = m_deps.storage->setSystemProxyEnabled(enabled);
  co_await storing;
  ensureAlive(alive);
  const MihomoState state = m_deps.core->state().value();
  if (enabled && running(state.status) && !state.tunEnabled) {
    SharedResult<> enabling =
        m_deps.systemProxy->enable(QStringLiteral("127.0.0.1"), m_deps.storage->mihomoMixedPort());
    co_await enabling;
  } else {
    SharedResult<> disabling = m_deps.systemProxy->disable();
    co_await disabling;
  }
}

SharedResult<> DesktopConnectionController::setKillSwitchEnabled(bool enabled) {
  return SharedResult<>::run(setKillSwitchRun(enabled));
}

QCoro::Task<> DesktopConnectionController::setKillSwitchRun(bool enabled) {
  const auto alive = m_alive;
  SharedResult<> storing = m_deps.storage->setKillSwitch(enabled);
  co_await storing;
  ensureAlive(alive);
  const MihomoStatus status = m_deps.core->state().value().status;
  const bool active = running(status) || status == MihomoStatus::connecting;
  if (enabled && active) {
    QCoro::Task<bool> asking = m_deps.privilege.isAdministrator();
    const bool administrator = co_await asking;
    ensureAlive(alive);
    if (!administrator) {
      QCoro::Task<> relaunching = m_deps.privilege.restartElevated();
      co_await relaunching;
      ensureAlive(alive);
      // Where the right comes in place, the running core still lacks it (its
      // packets carry no mark the guard lets pass): it starts anew with it.
      QCoro::Task<bool> askingAgain = m_deps.privilege.isAdministrator();
      const bool granted = co_await askingAgain;
      ensureAlive(alive);
      if (granted) {
        SharedResult<> reconfiguring = reconfigureIfConnected(false);
        co_await reconfiguring;
      }
      co_return;
    }
  }
  QCoro::Task<> refreshing = m_deps.core->refreshProtection();
  co_await refreshing;
}

SharedResult<> DesktopConnectionController::setProxyListeners(ProxyListenerSettings settings) {
  return SharedResult<>::run(setProxyListenersRun(std::move(settings)));
}

QCoro::Task<> DesktopConnectionController::setProxyListenersRun(ProxyListenerSettings settings) {
  const auto alive = m_alive;
  State<bool>& updating = m_deps.listeners->updating();
  if (updating.value()) co_return;
  const MihomoStatus status = m_deps.core->state().value().status;
  if (status == MihomoStatus::connecting || status == MihomoStatus::disconnecting) {
    throw StateError(
        AppI18n::pickCurrent(QStringLiteral("The connection is changing. Please try again shortly."),
                             QStringLiteral("连接状态正在变化，请稍后重试")));
  }
  updating.set(true);
  std::exception_ptr failure;
  try {
    QCoro::Task<> changing = changeProxyListeners(settings);
    co_await changing;
  } catch (...) {
    failure = std::current_exception();
  }
  if (*alive) updating.set(false);
  if (failure) std::rethrow_exception(failure);
}

QCoro::Task<> DesktopConnectionController::changeProxyListeners(ProxyListenerSettings settings) {
  const auto alive = m_alive;
  AppStorage& storage = *m_deps.storage;
  // A stored value that cannot be read would otherwise lock the user out of
  // ever replacing it here; it counts as the defaults and is overwritten.
  ProxyListenerSettings previous;
  try {
    previous = storage.proxyListeners();
  } catch (...) {
    log(LogLevel::Warning, kProxy,
        QStringLiteral("Stored LAN proxy settings unreadable: ") + errorText(std::current_exception()));
  }
  const bool wasRunning = coreRunning();
  const bool changed =
      previous.lanEnabled() != settings.lanEnabled() ||
      (previous.lanEnabled() && settings.lanEnabled() && previous.lanAddress() != settings.lanAddress());
  std::exception_ptr failure;
  try {
    QCoro::Task<> validating = validateProxyListeners(settings);
    co_await validating;
    ensureAlive(alive);
    if (settings.lanEnabled() &&
        (!wasRunning || !previous.lanEnabled() || previous.lanAddress() != settings.lanAddress())) {
      QCoro::Task<> binding =
          m_deps.listeners->bindingCheck()(settings.lanAddress(), storage.mihomoMixedPort());
      co_await binding;
      ensureAlive(alive);
    }
    SharedResult<> storing = storage.setProxyListeners(settings);
    co_await storing;
    ensureAlive(alive);
    if (wasRunning && changed) {
      std::exception_ptr applyFailure;
      try {
        SharedResult<> applying = applyConfiguration(true, false);
        co_await applying;
      } catch (...) {
        applyFailure = std::current_exception();
      }
      if (applyFailure) {
        ensureAlive(alive);
        SharedResult<> restoring = storage.setProxyListeners(previous);
        co_await restoring;
        ensureAlive(alive);
        try {
          SharedResult<> reapplying = applyConfiguration(true, false);
          co_await reapplying;
        } catch (...) {
          // The first failure is the one the user needs to see.
        }
        std::rethrow_exception(applyFailure);
      }
    }
    log(LogLevel::Info, kProxy,
        QStringLiteral("LAN proxy ") +
            (settings.lanEnabled() ? QStringLiteral("enabled") : QStringLiteral("disabled")) +
            QStringLiteral(" address=") + settings.lanAddress());
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    log(LogLevel::Error, kProxy, QStringLiteral("LAN proxy change failed: ") + errorText(failure));
    std::rethrow_exception(failure);
  }
}

QCoro::Task<> DesktopConnectionController::validateProxyListeners(ProxyListenerSettings settings) {
  if (!settings.lanEnabled()) co_return;
  QCoro::Task<std::vector<LanProxyAddress>> listing = m_deps.listeners->addressLoader()();
  const std::vector<LanProxyAddress> addresses = co_await listing;
  const bool listed = std::any_of(addresses.begin(), addresses.end(), [&](const LanProxyAddress& a) {
    return a.address == settings.lanAddress();
  });
  if (!ProxyListenerSettings::isLanAddress(settings.lanAddress()) || !listed) throw lanAddressUnavailable();
}

QCoro::Task<> DesktopConnectionController::clearSubscriptionSelection() {
  const auto alive = m_alive;
  const bool candidateStarting = m_deps.outlet->subscriptionConnectionProgress().value().phase ==
                                 SubscriptionConnectionPhase::connecting;
  QCoro::Task<std::int64_t> cancelling = cancelSubscriptionConnection();
  const std::int64_t generation = co_await cancelling;
  ensureAlive(alive);
  // The cancelled run no longer waits for its candidate's core; stopping it
  // ends that start at once, so the new choice does not wait behind it.
  if (candidateStarting && generation == m_subscriptionGeneration) {
    QCoro::Task<> stopping = m_deps.core->stop();
    co_await stopping;
    ensureAlive(alive);
  }
  m_deps.outlet->selectedSubscriptionKey().set(std::nullopt);
  SharedResult<> removing =
      m_deps.storage->remove(QString::fromLatin1(AppStorage::kSelectedSubscriptionSource));
  co_await removing;
}

void DesktopConnectionController::cancelRunWaits() {
  if (CancelHandle test = std::exchange(m_runTestCancel, nullptr)) test->cancel();
  SharedResult<> cancelled = std::exchange(m_runCancelled, SharedResult<>());
  cancelled.complete();
}

QCoro::Task<std::int64_t> DesktopConnectionController::cancelSubscriptionConnection() {
  const std::int64_t generation = ++m_subscriptionGeneration;
  cancelRunWaits();
  m_deps.outlet->subscriptionConnectionProgress().set(SubscriptionConnectionProgress::idle());
  SharedResult<> chain = m_operationChain.idle();
  co_await chain;  // the chain's tail never fails
  co_return generation;
}

// ---------------------------------------------------------------- apply

SharedResult<> DesktopConnectionController::applyConfiguration(bool restart, bool preflightGroup) {
  const auto alive = m_alive;
  return m_applyChain.run([this, alive, restart, preflightGroup]() -> QCoro::Task<> {
    if (!*alive) co_return;
    forgetSingleNodeCheck();
    QCoro::Task<> applying = applyRun(restart, preflightGroup);
    co_await applying;
    if (!*alive) co_return;
    // A subscription run tests its node itself, a group tests its members.
    const ConnectionOutletState& outlet = *m_deps.outlet;
    if (outlet.currentNode() && !outlet.currentNodeGroup() && !outlet.currentSubscription() && coreRunning())
      SharedResult<>::run(checkSingleNode(m_nodeCheckTicket));
  });
}

void DesktopConnectionController::forgetSingleNodeCheck() {
  ++m_nodeCheckTicket;
  m_deps.outlet->unansweredNodeState().set(std::nullopt);
}

// A single node is connected to without a test, so a dead one would pass for
// working: it is tried once through the core. The connection stays up either
// way; a node that does not answer is named and marked as failed in its list.
QCoro::Task<> DesktopConnectionController::checkSingleNode(std::uint64_t ticket) {
  const auto alive = m_alive;
  const std::optional<Node> node = m_deps.outlet->currentNode();
  if (!node) co_return;
  int delay = -1;
  try {
    QCoro::Task<int> verifying = m_deps.core->verifySelectedConnection();
    delay = co_await verifying;
  } catch (...) {
    if (*alive) {
      log(LogLevel::Warning, kConnection,
          QStringLiteral("Node check failed: ") + logFailureText(errorText(std::current_exception())));
    }
  }
  if (!*alive || m_disposed || ticket != m_nodeCheckTicket) co_return;
  const std::optional<Node> still = m_deps.outlet->currentNode();
  if (!still || still->id != node->id || !coreRunning()) co_return;
  if (delay > 0) co_return;
  log(LogLevel::Warning, kConnection,
      QStringLiteral("Node ") + QString::number(node->id) +
          QStringLiteral(" did not answer through the core"));
  m_deps.outlet->unansweredNodeState().set(node->name);
  try {
    SharedResult<> recording = m_deps.nodes->recordConnectionTestResults(
        {{node->id, 0}}, ConnectionNodes::Keys{{node->id, nodeConnectionKey(*node)}}, QString());
    co_await recording;
  } catch (...) {
    // The warning stands without the mark in the list.
  }
}

QCoro::Task<> DesktopConnectionController::applyRun(bool restart, bool preflightGroup, bool reload) {
  const auto alive = m_alive;
  ConnectionNodes& source = *m_deps.nodes;
  ConnectionOutletState& outlet = *m_deps.outlet;
  AppStorage& storage = *m_deps.storage;
  ConnectionCore& core = *m_deps.core;

  if (source.currentNodeGroupId().value()) {
    SharedResult<> groupsLoaded = source.groupsLoaded();
    co_await groupsLoaded;
    SharedResult<> nodesLoaded = source.nodesLoaded();
    co_await nodesLoaded;
    ensureAlive(alive);
  }
  const std::optional<Node> node = outlet.currentNode();
  const std::optional<NodeGroup> group = outlet.currentNodeGroup();
  if (!node && !group) throw noSelection();

  std::optional<Policy> active = m_deps.routing.activePolicy ? m_deps.routing.activePolicy() : std::nullopt;
  const Policy policy = active ? *active : fallbackPolicy();
  const bool processRouting = m_deps.routing.processRoutingEnabled && m_deps.routing.processRoutingEnabled();
  const std::vector<ProcessRule> processRules = processRouting && m_deps.routing.processRules
                                                    ? m_deps.routing.processRules()
                                                    : std::vector<ProcessRule>{};

  std::vector<Node> nodes = nodeList();
  const std::vector<NodeGroup> groups = source.groups().value_or(std::vector<NodeGroup>{});
  const std::optional<std::int64_t> frontProxyNodeId = outlet.currentFrontProxyNodeId().value();

  std::optional<QString> signature;
  if (group) signature = nodeGroupSignature(*group, nodes);
  std::optional<NodeGroup> runtimeGroup = group;
  if (group && !preflightGroup && signature == m_lastPreflightSignature && m_lastPreflightGroup) {
    runtimeGroup = m_lastPreflightGroup;
  }
  std::optional<QString> pickedLink;
  if (preflightGroup && group) {
    QCoro::Task<PreflightOutcome> preflight = this->preflightGroup(*group, nodes);
    PreflightOutcome outcome = co_await preflight;
    ensureAlive(alive);
    runtimeGroup = outcome.runtimeGroup;
    pickedLink = outcome.pickedLink;
    if (std::optional<std::vector<Node>> fresh = source.nodes()) nodes = std::move(*fresh);
  }

  std::vector<NodeGroup> configGroups = groups;
  if (runtimeGroup) {
    for (NodeGroup& saved : configGroups) {
      if (saved.id == runtimeGroup->id) saved = *runtimeGroup;
    }
  }
  const ConnectionConfigurationScope scope = buildConnectionConfigurationScope(
      configGroups, nodes, frontProxyNodeId, processRules, runtimeGroup, node);
  bool groupServed = !group;
  if (group) {
    for (const Node& n : scope.nodes) {
      const auto& ids = runtimeGroup->nodeIds;
      if (std::find(ids.begin(), ids.end(), n.id) != ids.end()) groupServed = true;
    }
  }
  if (scope.nodes.empty() || !groupServed) throw noAvailableNodes();

  const bool tun = storage.tunEnabled();
  // Whether the core runs with the right to mark its sockets, which the
  // firewall guard needs to let the core's own traffic out (where the core
  // holds the right itself).
  bool coreMayMark = false;
  if (tun || storage.killSwitch()) {
    QCoro::Task<bool> asking = m_deps.privilege.isAdministrator();
    const bool administrator = co_await asking;
    ensureAlive(alive);
    if (!administrator) {
      QCoro::Task<> relaunching = m_deps.privilege.restartElevated();
      co_await relaunching;
      ensureAlive(alive);
      // A relaunch ends this process; a right given in place lets the apply go on.
      QCoro::Task<bool> askingAgain = m_deps.privilege.isAdministrator();
      const bool granted = co_await askingAgain;
      ensureAlive(alive);
      if (!granted) co_return;
    }
    coreMayMark = true;
  } else if (m_deps.privilege.coreHoldsTheRight) {
    // The core's right is held only while TUN or the kill switch needs it.
    if (m_deps.privilege.release) {
      QCoro::Task<> releasing = m_deps.privilege.release();
      co_await releasing;
      ensureAlive(alive);
    }
    // Without the right the mark would make every dial fail, so it is set
    // only when the core has it (running as root); the kill switch turned on
    // later restarts the core with it.
    QCoro::Task<bool> asking = m_deps.privilege.isAdministrator();
    coreMayMark = co_await asking;
    ensureAlive(alive);
  }

  const ProxyListenerSettings listeners = storage.proxyListeners();
  QCoro::Task<> validating = validateProxyListeners(listeners);
  co_await validating;
  ensureAlive(alive);
  const bool wasRunning = coreRunning();
  const int mixedPort = storage.mihomoMixedPort();
  QCoro::Task<int> choosingController = chooseControllerPort(wasRunning, storage.mihomoApiPort(), mixedPort);
  const int apiPort = co_await choosingController;
  ensureAlive(alive);
  if (listeners.lanEnabled() && !wasRunning) {
    QCoro::Task<> binding = m_deps.listeners->bindingCheck()(listeners.lanAddress(), mixedPort);
    co_await binding;
    ensureAlive(alive);
  }

  // A restart of a running core keeps its extra ports: no new sockets.
  int speedTestPort = 0;
  const std::optional<int> keptSpeedTest = outlet.speedTestProxyPortState().value();
  if (wasRunning && keptSpeedTest) {
    speedTestPort = *keptSpeedTest;
  } else {
    QCoro::Task<int> picking = availableSpeedTestPort(mixedPort, apiPort, {});
    speedTestPort = co_await picking;
    ensureAlive(alive);
  }
  int sourceGeoPort = 0;
  const std::optional<int> keptSourceGeo = outlet.sourceGeoProxyPortState().value();
  if (wasRunning && keptSourceGeo && *keptSourceGeo != speedTestPort) {
    sourceGeoPort = *keptSourceGeo;
  } else {
    QCoro::Task<int> picking = availableSpeedTestPort(mixedPort, apiPort, {speedTestPort});
    sourceGeoPort = co_await picking;
    ensureAlive(alive);
  }

  YamlBuildInputs inputs;
  inputs.controllerPort = apiPort;
  inputs.tunEnabled = tun;
  inputs.frontProxyNodeId = frontProxyNodeId;
  inputs.mixedPort = mixedPort;
  inputs.nodeGroups = scope.groups;
  inputs.nodes = scope.nodes;
  inputs.policy = policy;
  inputs.processRoutingEnabled = processRouting;
  inputs.processRules = processRules;
  inputs.listenerSettings = listeners;
  inputs.controllerSecret = m_deps.controllerSecret ? m_deps.controllerSecret() : std::nullopt;
  inputs.selectedNodeGroup = runtimeGroup;
  inputs.selectedNodeId = node ? std::optional(node->id) : std::nullopt;
  inputs.sourceGeoPort = sourceGeoPort;
  inputs.sourceGeoPassword = m_deps.sourceGeoPassword;
  inputs.sourceGeoOrigin = OutletGeoHosts::read(storage).geolocation;
  inputs.speedTestPort = speedTestPort;
  if (listeners.lanEnabled()) inputs.ownAddresses = m_deps.ownAddresses();
  // The guard of a core that holds the right itself (Linux) tells the core's
  // own packets apart by this mark.
  if (coreMayMark && m_deps.privilege.coreHoldsTheRight) inputs.routingMark = kCoreRoutingMark;
  const QString text = QString::fromStdString(YamlBuilder::build(inputs));

  const std::map<QString, std::int64_t> nameToId = proxyNodeIdsFromConfig(text, scope.nodes);
  std::map<std::int64_t, QString> connectionKeys;
  for (const Node& n : scope.nodes) connectionKeys[n.id] = nodeConnectionKey(n);
  core.setGroupTestResultCallback(
      [this, alive, nameToId, connectionKeys](std::vector<std::pair<QString, int>> delays,
                                              QString url) -> QCoro::Task<> {
        if (!*alive) co_return;
        QCoro::Task<> recording = recordGroupResults(std::move(delays), url, nameToId, connectionKeys);
        co_await recording;
      });

  if (reload) {
    QCoro::Task<> reloading = core.reload(text);
    co_await reloading;
    ensureAlive(alive);
    followOwnAddresses(listeners.lanEnabled(), inputs.ownAddresses);
    // The core kept its process, selections and listeners, and the system
    // proxy still points at it; only the names of its proxies are new.
    if (coreRunning()) outlet.activeProxyNodeIds().set(nameToId);
    co_return;
  }
  if (restart) {
    QCoro::Task<> restarting = core.restart(text);
    co_await restarting;
  } else {
    QCoro::Task<> starting = core.start(text);
    co_await starting;
  }
  ensureAlive(alive);
  // A disconnect or another choice overtook the start: it owns the core, the
  // system proxy and the ports now, and nothing failed that the user must hear of.
  if (!coreRunning()) co_return;
  followOwnAddresses(listeners.lanEnabled(), inputs.ownAddresses);

  std::exception_ptr failure;
  try {
    QCoro::Task<> selecting = selectPrimaryFirstTarget();
    co_await selecting;
    ensureAlive(alive);
    // Where the desktop reads no system proxy we could set, the connection
    // runs with the local proxy alone; the dashboard says so.
    if (!tun && storage.systemProxyEnabled() && !m_deps.systemProxy->unavailableReason()) {
      SharedResult<> enabling = m_deps.systemProxy->enable(QStringLiteral("127.0.0.1"), mixedPort);
      co_await enabling;
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    ensureAlive(alive);
    // The system proxy must never point at a core that does not run.
    try {
      QCoro::Task<> stopping = core.stop();
      co_await stopping;
    } catch (...) {
      log(LogLevel::Warning, kConnection, QStringLiteral("Stopping the core after a failed start failed"));
    }
    if (*alive) {
      outlet.speedTestProxyPortState().set(std::nullopt);
      outlet.sourceGeoProxyPortState().set(std::nullopt);
    }
    std::rethrow_exception(failure);
  }
  ensureAlive(alive);
  outlet.speedTestProxyPortState().set(speedTestPort);
  outlet.sourceGeoProxyPortState().set(sourceGeoPort);
  if (preflightGroup && runtimeGroup) {
    m_lastPreflightSignature = signature;
    m_lastPreflightGroup = runtimeGroup;
    if (pickedLink && !pickedLink->isEmpty() && group && group->id) {
      SharedResult<> remembering = storage.box().put(
          QString::fromLatin1(AppStorage::kGroupPreflightLastLinkPrefix) + QString::number(*group->id),
          *pickedLink);
      co_await remembering;
      ensureAlive(alive);
    }
  }
  outlet.activeProxyNodeIds().set(nameToId);
}

QCoro::Task<> DesktopConnectionController::recordGroupResults(
    std::vector<std::pair<QString, int>> delays, QString url, std::map<QString, std::int64_t> nameToId,
    std::map<std::int64_t, QString> connectionKeys) {
  const auto alive = m_alive;
  if (m_disposed) co_return;
  std::map<std::int64_t, int> results;
  for (const auto& [name, delay] : delays) {
    const auto id = nameToId.find(name);
    if (id != nameToId.end()) results[id->second] = delay;
  }
  try {
    SharedResult<> recording = m_deps.nodes->recordConnectionTestResults(results, connectionKeys, url);
    co_await recording;
  } catch (...) {
    if (*alive && !m_disposed) {
      log(LogLevel::Warning, kConnection,
          QStringLiteral("Group test cache update failed: ") + errorText(std::current_exception()));
    }
  }
}

QCoro::Task<DesktopConnectionController::PreflightOutcome> DesktopConnectionController::preflightGroup(
    NodeGroup group, std::vector<Node> nodes) {
  const auto alive = m_alive;
  std::optional<QString> lastLink;
  if (group.id) {
    try {
      lastLink = m_deps.storage->get<QString>(QString::fromLatin1(AppStorage::kGroupPreflightLastLinkPrefix) +
                                              QString::number(*group.id));
    } catch (...) {
      // A remembered link of another kind is no link.
    }
  }
  const std::vector<Node> candidates = orderedNodeGroupCandidates(group, nodes, lastLink, now());
  if (candidates.empty()) throw noAvailableNodes();
  State<bool>& flag = m_deps.outlet->nodeGroupPreflight();
  flag.set(true);
  std::exception_ptr failure;
  PreflightOutcome outcome;
  try {
    std::set<std::int64_t> failed;
    std::optional<Node> picked;
    for (const Node& candidate : candidates) {
      if (candidate.hasFreshSuccessfulConnectionTest(now(), group.healthCheckUrl)) {
        picked = candidate;
        break;
      }
      SharedResult<ConnectionNodes::Latencies> testing =
          m_deps.nodes->testGroupConnectionNodes({candidate.id}, group.healthCheckUrl);
      const ConnectionNodes::Latencies answer = co_await testing;
      ensureAlive(alive);
      SharedResult<> recording =
          m_deps.nodes->recordConnectionTestResults(answer, std::nullopt, group.healthCheckUrl);
      co_await recording;
      ensureAlive(alive);
      const auto delay = answer.find(candidate.id);
      if (delay != answer.end() && delay->second > 0) {
        picked = candidate;
        break;
      }
      failed.insert(candidate.id);
    }
    if (!picked) throw noGroupNodePassed();
    if (!picked->link.isEmpty()) outcome.pickedLink = picked->link;
    outcome.runtimeGroup = fastPreflightRuntimeGroup(group, nodeList(), picked->id, failed, now());
  } catch (...) {
    failure = std::current_exception();
  }
  if (*alive) flag.set(false);
  if (failure) std::rethrow_exception(failure);
  co_return outcome;
}

QCoro::Task<int> DesktopConnectionController::availableSpeedTestPort(int mixedPort, int apiPort,
                                                                     std::set<int> exclude) {
  for (int attempt = 0; attempt < kPortAttempts; ++attempt) {
    QCoro::Task<int> binding = m_deps.freeLoopbackPort();
    const int port = co_await binding;
    if (port > 0 && port != mixedPort && port != apiPort && !exclude.count(port)) co_return port;
  }
  throw StateError(QStringLiteral("No local speed test port is available"));
}

// The controller listens on loopback only and no user sets it, so its port is
// ours to choose: the stored one (9090 by default, which other proxy clients
// use too) when it is free, else any free loopback port. The document names
// it and the core supervisor talks to the core there. A restart keeps the
// port of the running core.
QCoro::Task<int> DesktopConnectionController::chooseControllerPort(bool coreRunning, int storedPort,
                                                                   int mixedPort) {
  const int runningPort = m_deps.core->controllerPort();
  if (coreRunning && runningPort > 0 && runningPort != mixedPort) co_return runningPort;
  if (storedPort != mixedPort) {
    QCoro::Task<bool> checking = m_deps.loopbackPortFree(storedPort);
    const bool free = co_await checking;
    if (free) co_return storedPort;
  }
  QCoro::Task<int> picking = availableSpeedTestPort(mixedPort, storedPort, {});
  const int picked = co_await picking;
  co_return picked;
}

QCoro::Task<> DesktopConnectionController::selectPrimaryFirstTarget() {
  QCoro::Task<nlohmann::ordered_json> asking = m_deps.core->getProxies();
  const nlohmann::ordered_json proxies = co_await asking;
  if (!proxies.is_object()) co_return;
  const auto group = proxies.find("Proxy");
  if (group == proxies.end() || !group->is_object()) co_return;
  const auto all = group->find("all");
  if (all == group->end() || !all->is_array() || all->empty()) co_return;
  const nlohmann::ordered_json& first = all->front();
  // A member that is not a name selects nothing rather than a made-up one.
  if (!first.is_string()) co_return;
  QCoro::Task<> selecting = m_deps.core->selectProxy(QString::fromStdString(first.get<std::string>()));
  co_await selecting;
}

// ---------------------------------------------------------------- subscription runs

namespace {

// Waits for `work` unless `cancelled` completes first: true when the work
// ended. The work itself goes on; the run that stopped waiting drops it.
template <typename T>
QCoro::Task<bool> endedBeforeCancel(SharedResult<T> work, SharedResult<> cancelled) {
  if (work.isDone()) co_return true;
  SharedResult<bool> race;
  work.onDone([race]() mutable { race.complete(true); });
  cancelled.onDone([race]() mutable { race.complete(false); });
  const bool ended = co_await race;
  co_return ended;
}

}  // namespace

bool DesktopConnectionController::runIsCurrent(std::int64_t token) const {
  return !m_disposed && m_subscriptionGeneration == token;
}

void DesktopConnectionController::reportProgress(std::int64_t token, std::int64_t subscriptionId,
                                                 SubscriptionConnectionPhase phase, std::int64_t completed,
                                                 std::int64_t total, std::optional<QString> error) {
  if (!runIsCurrent(token)) return;
  m_deps.outlet->subscriptionConnectionProgress().set(
      SubscriptionConnectionProgress{subscriptionId, phase, completed, total, std::move(error)});
}

SharedResult<> DesktopConnectionController::startSubscriptionRun(NodeSubscription subscription,
                                                                 std::optional<Node> failedNode) {
  const std::int64_t token = ++m_subscriptionGeneration;
  m_latestRunToken = token;
  cancelRunWaits();
  reportProgress(token, subscription.id, SubscriptionConnectionPhase::waiting);
  const auto alive = m_alive;
  return m_operationChain.run([this, alive, subscription, failedNode, token]() -> QCoro::Task<> {
    if (!*alive) co_return;
    QCoro::Task<> run = subscriptionRun(subscription, failedNode, token);
    co_await run;
  });
}

QCoro::Task<> DesktopConnectionController::subscriptionRun(NodeSubscription subscription,
                                                           std::optional<Node> failedNode,
                                                           std::int64_t token) {
  const auto alive = m_alive;
  std::exception_ptr failure;
  try {
    QCoro::Task<> body =
        subscriptionBody(subscriptionSourceKey(subscription.id, subscription.url), failedNode, token);
    co_await body;
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure || !*alive || !runIsCurrent(token)) co_return;
  try {
    QCoro::Task<> stopping = m_deps.core->stop();
    co_await stopping;
  } catch (...) {
    // The run's own failure is what the caller needs.
  }
  if (!*alive || !runIsCurrent(token)) co_return;
  m_deps.outlet->speedTestProxyPortState().set(std::nullopt);
  m_deps.outlet->sourceGeoProxyPortState().set(std::nullopt);
  log(LogLevel::Error, kConnection,
      QStringLiteral("Subscription connection failed: ") + logFailureText(errorText(failure)));
  reportProgress(token, subscription.id, SubscriptionConnectionPhase::failed, 0, 0, userErrorText(failure));
  std::rethrow_exception(failure);
}

QCoro::Task<> DesktopConnectionController::subscriptionBody(QString key, std::optional<Node> failedNode,
                                                            std::int64_t token) {
  const auto alive = m_alive;
  const auto current = [this, alive, token] { return *alive && runIsCurrent(token); };
  if (!current()) co_return;
  const SharedResult<> cancelled = m_runCancelled;
  std::optional<NodeSubscription> subscription = subscriptionByKey(key);
  if (!subscription) throw subscriptionRemoved();
  const std::int64_t subscriptionId = subscription->id;
  ConnectionNodes& source = *m_deps.nodes;
  AppStorage& storage = *m_deps.storage;

  m_deps.outlet->selectedSubscriptionKey().set(key);
  source.currentNodeGroupId().set(std::nullopt);
  source.currentNodeId().set(std::nullopt);
  SharedResult<> dropNode = storage.setLastNodeId(std::nullopt);
  co_await dropNode;
  ensureAlive(alive);
  SharedResult<> storeKey = storage.box().put(AppStorage::kSelectedSubscriptionSource, key);
  co_await storeKey;
  ensureAlive(alive);
  SharedResult<> dropGroup = storage.setLastNodeGroupId(std::nullopt);
  co_await dropGroup;
  ensureAlive(alive);

  QCoro::Task<> stopping = m_deps.core->stop();
  co_await stopping;
  if (!current()) co_return;
  SharedResult<> nodesLoaded = source.nodesLoaded();
  co_await nodesLoaded;
  if (!current()) co_return;

  if (failedNode) {
    SharedResult<> recording = source.recordConnectionTestResults(
        {{failedNode->id, 0}}, ConnectionNodes::Keys{{failedNode->id, nodeConnectionKey(*failedNode)}},
        QString());
    co_await recording;
    if (!current()) co_return;
  }

  subscription = subscriptionByKey(key);
  if (!subscription) throw subscriptionRemoved();
  if (!subscriptionUpdateIsFresh(*subscription, now())) {
    reportProgress(token, subscriptionId, SubscriptionConnectionPhase::updating);
    SharedResult<> refreshing = source.refreshSubscription(subscription->id);
    QCoro::Task<bool> refreshed = endedBeforeCancel(refreshing, cancelled);
    co_await refreshed;
    if (!current()) co_return;
    refreshing.get();
    subscription = subscriptionByKey(key);
    if (!subscription) throw subscriptionRemoved();
  }

  const bool testsFresh = subscriptionTestsAreFresh(*subscription, nodeList(), now());
  if (!(testsFresh &&
        (failedNode || !orderedSubscriptionCandidates(*subscription, nodeList(), now()).empty()))) {
    reportProgress(token, subscriptionId, SubscriptionConnectionPhase::waiting);
    while (current() && source.nodeTestRunning()) {
      QCoro::Task<> pausing = m_deps.clock->sleep(kNodeTestPoll);
      co_await pausing;
    }
    if (!current()) co_return;
    subscription = subscriptionByKey(key);
    if (!subscription) throw subscriptionRemoved();
    const std::vector<Node> members = subscriptionMembers(*subscription, nodeList());
    const int total = static_cast<int>(members.size());
    reportProgress(token, subscriptionId, SubscriptionConnectionPhase::testing, 0, total);
    std::vector<std::int64_t> ids;
    ConnectionNodes::Keys keys;
    for (const Node& member : members) {
      ids.push_back(member.id);
      keys[member.id] = nodeConnectionKey(member);
    }
    const int step = subscriptionTestProgressStep(total);
    const CancelHandle testCancel = std::make_shared<CancelToken>();
    m_runTestCancel = testCancel;
    SharedResult<ConnectionNodes::Latencies> testing = source.testConnectionNodes(
        ids,
        [this, alive, token, subscriptionId, step](int done, int all) {
          if (!*alive) return;
          if (done == all || done % step == 0) {
            reportProgress(token, subscriptionId, SubscriptionConnectionPhase::testing, done, all);
          }
        },
        testCancel);
    QCoro::Task<bool> tested = endedBeforeCancel(testing, cancelled);
    co_await tested;
    if (!current()) co_return;
    const ConnectionNodes::Latencies answer = testing.get();
    SharedResult<> recording = source.recordConnectionTestResults(answer, keys, QString());
    co_await recording;
    if (!current()) co_return;
  }

  subscription = subscriptionByKey(key);
  if (!subscription) throw subscriptionRemoved();
  std::vector<Node> candidates = orderedSubscriptionCandidates(*subscription, nodeList(), now());
  if (failedNode) {
    const QString failedKey = nodeConnectionKey(*failedNode);
    std::erase_if(candidates, [&](const Node& n) { return nodeConnectionKey(n) == failedKey; });
  }

  SubscriptionCandidateOperations ops;
  ops.isCurrent = current;
  ops.progress = [this, token, subscriptionId](int attempt, int count) {
    reportProgress(token, subscriptionId, SubscriptionConnectionPhase::connecting, attempt, count);
  };
  ops.onError = [this](const Node& node, const QString& error) {
    log(LogLevel::Warning, kConnection,
        QStringLiteral("Subscription node ") + QString::number(node.id) + QStringLiteral(" failed: ") +
            logFailureText(error));
  };
  ops.record = [this, alive](Node node, int delay) -> QCoro::Task<> {
    ensureAlive(alive);
    SharedResult<> recording = m_deps.nodes->recordConnectionTestResults(
        {{node.id, delay}}, ConnectionNodes::Keys{{node.id, nodeConnectionKey(node)}}, QString());
    co_await recording;
  };
  ops.connect = [this, alive](Node node) -> QCoro::Task<> {
    ensureAlive(alive);
    m_deps.nodes->currentNodeId().set(node.id);
    SharedResult<> storing = m_deps.storage->setLastNodeId(node.id);
    co_await storing;
    ensureAlive(alive);
    m_deps.outlet->invalidateFrontProxy();
    SharedResult<> applying = applyConfiguration(false, false);
    co_await applying;
  };
  ops.eligible = [this, alive, key](Node candidate) -> QCoro::Task<bool> {
    ensureAlive(alive);
    const std::optional<NodeSubscription> fresh = subscriptionByKey(key);
    if (!fresh) throw subscriptionRemoved();
    if (std::find(fresh->nodeIds.begin(), fresh->nodeIds.end(), candidate.id) == fresh->nodeIds.end()) {
      co_return false;
    }
    std::optional<Node> live;
    for (const Node& n : nodeList()) {
      if (n.id == candidate.id) {
        live = n;
        break;
      }
    }
    if (!live || live->status == NodeStatus::disabled || live->status == NodeStatus::expired) co_return false;
    std::optional<std::int64_t> front;
    try {
      front = m_deps.storage->frontProxyNodeId(QStringLiteral("subscription:") + key);
    } catch (...) {
      // A front-proxy map of another kind names no front proxy.
    }
    if (front == candidate.id) co_return false;
    co_return nodeConnectionKey(*live) == nodeConnectionKey(candidate);
  };
  ops.stop = [this, alive, token]() -> QCoro::Task<> {
    ensureAlive(alive);
    // A cancelled run stops waiting for its candidate at once; the core that
    // candidate brought up late is still stopped here, unless a newer run
    // took over: that one owns the core, and a late stop would end its work.
    if (m_latestRunToken != token) co_return;
    QCoro::Task<> stoppingCore = m_deps.core->stop();
    co_await stoppingCore;
  };
  ops.verify = [this, alive]() -> QCoro::Task<int> {
    ensureAlive(alive);
    QCoro::Task<int> verifying = m_deps.core->verifySelectedConnection();
    const int delay = co_await verifying;
    co_return delay;
  };
  SharedResult<std::optional<Node>> trying =
      SharedResult<std::optional<Node>>::run(connectSubscriptionCandidates(candidates, ops));
  QCoro::Task<bool> tried = endedBeforeCancel(trying, cancelled);
  co_await tried;
  if (!current()) co_return;
  const std::optional<Node> result = trying.get();
  if (!result) throw noSubscriptionNodePassed(subscriptionMembers(*subscription, nodeList()));
  reportProgress(token, subscriptionId, SubscriptionConnectionPhase::idle);
}

void DesktopConnectionController::onCoreStateChanged() {
  const MihomoState& state = m_deps.core->state().value();
  if (!running(state.status)) m_ownAddressWatch.reset();
  if (!running(state.status) && m_deps.outlet->unansweredNode()) forgetSingleNodeCheck();
  if (state.status == MihomoStatus::recovering && state.egressFailed) scheduleSubscriptionRecovery();
}

// ---------------------------------------------------------------- own addresses

// The document refuses this machine's own addresses to LAN clients as they
// were at its build; a new DHCP lease or a rotated IPv6 temporary address
// would slip past it. While it runs, the addresses are read again now and
// then on the event loop, and a change reloads the core with new lines.
void DesktopConnectionController::followOwnAddresses(bool lanEnabled, QStringList inDocument) {
  if (!lanEnabled || m_disposed) {
    m_ownAddressWatch.reset();
    return;
  }
  inDocument.sort();
  m_documentOwnAddresses = std::move(inDocument);
  if (m_ownAddressWatch) return;
  m_ownAddressWatch = m_deps.clock->createTimer();
  const auto alive = m_alive;
  m_ownAddressWatch->start(kOwnAddressPoll, true, [this, alive] {
    if (*alive) checkOwnAddresses();
  });
}

void DesktopConnectionController::checkOwnAddresses() {
  if (m_ownAddressReloadQueued || !coreRunning()) return;
  QStringList now = m_deps.ownAddresses();
  now.sort();
  if (now == m_documentOwnAddresses) return;
  m_ownAddressReloadQueued = true;
  const auto alive = m_alive;
  m_applyChain.run([this, alive]() -> QCoro::Task<> {
    if (!*alive) co_return;
    m_ownAddressReloadQueued = false;
    QCoro::Task<> reloading = ownAddressesRun();
    co_await reloading;
  });
}

QCoro::Task<> DesktopConnectionController::ownAddressesRun() {
  const auto alive = m_alive;
  // A subscription run owns the core meanwhile, and its next document reads
  // the addresses anew.
  const SubscriptionConnectionPhase phase = m_deps.outlet->subscriptionConnectionProgress().value().phase;
  if (phase != SubscriptionConnectionPhase::idle && phase != SubscriptionConnectionPhase::failed) co_return;
  if (m_disposed || !coreRunning() || !m_ownAddressWatch) co_return;
  log(LogLevel::Info, kProxy,
      QStringLiteral("This PC's addresses changed: reloading the LAN proxy's refusals"));
  std::exception_ptr failure;
  try {
    QCoro::Task<> reloading = applyRun(true, false, true);
    co_await reloading;
  } catch (...) {
    failure = std::current_exception();
  }
  // Tried again at the next look; the running document stays as it was.
  if (failure && *alive)
    log(LogLevel::Warning, kProxy,
        QStringLiteral("Reloading the LAN proxy's refusals failed: ") + errorText(failure));
}

void DesktopConnectionController::scheduleSubscriptionRecovery() {
  if (m_disposed || m_recoveryScheduled) return;
  const SubscriptionConnectionPhase phase = m_deps.outlet->subscriptionConnectionProgress().value().phase;
  if (phase != SubscriptionConnectionPhase::idle && phase != SubscriptionConnectionPhase::failed) return;
  const std::optional<NodeSubscription> subscription = m_deps.outlet->currentSubscription();
  const std::optional<Node> node = m_deps.outlet->currentNode();
  if (!subscription || !node) return;
  const std::int64_t generation = m_subscriptionGeneration;
  const QString key = subscriptionSourceKey(subscription->id, subscription->url);
  m_recoveryScheduled = true;
  m_recoveryTimer = m_deps.clock->createTimer();
  const auto alive = m_alive;
  m_recoveryTimer->start(Millis(0), false, [this, alive, generation, subscription, key, node] {
    if (!*alive) return;
    SharedResult<>::run(recoveryRun(generation, *subscription, key, *node));
  });
}

QCoro::Task<> DesktopConnectionController::recoveryRun(std::int64_t generation, NodeSubscription subscription,
                                                       QString key, Node node) {
  m_recoveryScheduled = false;
  if (m_disposed || m_subscriptionGeneration != generation) co_return;
  if (m_deps.outlet->selectedSubscriptionKey().value() != key) co_return;
  if (m_deps.nodes->currentNodeId().value() != node.id) co_return;
  const SubscriptionConnectionPhase phase = m_deps.outlet->subscriptionConnectionProgress().value().phase;
  if (phase != SubscriptionConnectionPhase::idle && phase != SubscriptionConnectionPhase::failed) co_return;
  const MihomoState& state = m_deps.core->state().value();
  if (state.status != MihomoStatus::recovering || !state.egressFailed) co_return;
  log(LogLevel::Warning, kConnection,
      QStringLiteral("Subscription exit failed; trying the next tested node"));
  try {
    SharedResult<> run = startSubscriptionRun(subscription, node);
    co_await run;
  } catch (...) {
    // The run logged its failure and reports it as its phase.
  }
}

}  // namespace zelk
