#include "features/connect/state/connection_outlet_state.h"

#include "core/storage/app_storage.h"
#include "features/nodes/models/subscription_binding.h"

namespace zelk {

std::optional<QString> outboundKey(const std::optional<NodeSubscription>& subscription,
                                   std::optional<std::int64_t> groupId, std::optional<std::int64_t> nodeId) {
  if (subscription) {
    return QStringLiteral("subscription:") + subscriptionSourceKey(subscription->id, subscription->url);
  }
  if (groupId) return QStringLiteral("group:") + QString::number(*groupId);
  if (nodeId) return QStringLiteral("node:") + QString::number(*nodeId);
  return std::nullopt;
}

ConnectionOutletState::ConnectionOutletState(ConnectionNodes& nodes, AppStorage& storage, QObject* parent)
    : OutletState(parent), m_nodes(nodes), m_storage(storage) {
  try {
    m_selectedKey.set(storage.get<QString>(QString::fromLatin1(AppStorage::kSelectedSubscriptionSource)));
  } catch (...) {
    // A stored value of another kind selects no subscription.
  }
  m_lastOutboundKey = currentOutboundKey();
  invalidateFrontProxy();
  const auto relay = [this] { onInputsChanged(); };
  connect(&m_nodes, &ConnectionNodes::changed, this, relay);
  connect(&m_selectedKey, &StateNotifier::changed, this, relay);
  for (StateNotifier* holder :
       std::initializer_list<StateNotifier*>{&m_frontProxyId, &m_speedTestPort, &m_sourceGeoPort,
                                             &m_activeProxyNodeIds, &m_unansweredNode, &m_progress}) {
    connect(holder, &StateNotifier::changed, this, &OutletState::changed);
  }
}

void ConnectionOutletState::onInputsChanged() {
  const std::optional<QString> key = currentOutboundKey();
  if (key != m_lastOutboundKey) {
    m_lastOutboundKey = key;
    invalidateFrontProxy();
  }
  emit changed();
}

std::optional<QString> ConnectionOutletState::subscriptionFailure() const {
  const SubscriptionConnectionProgress& progress = m_progress.value();
  if (progress.phase != SubscriptionConnectionPhase::failed || !progress.error || progress.error->isEmpty())
    return std::nullopt;
  return progress.error;
}

std::optional<QString> ConnectionOutletState::currentOutboundKey() const {
  return outboundKey(currentSubscription(), m_nodes.currentNodeGroupId().value(),
                     m_nodes.currentNodeId().value());
}

void ConnectionOutletState::invalidateFrontProxy() {
  const std::optional<QString> key = currentOutboundKey();
  std::optional<std::int64_t> id;
  if (key) {
    try {
      id = m_storage.frontProxyNodeId(*key);
    } catch (...) {
      // A front-proxy map of another kind names no front proxy.
    }
  }
  m_frontProxyId.set(id);
}

namespace {
std::optional<Node> nodeWithId(const std::optional<std::vector<Node>>& nodes,
                               std::optional<std::int64_t> id) {
  if (!id || !nodes) return std::nullopt;
  for (const Node& node : *nodes) {
    if (node.id == *id) return node;
  }
  return std::nullopt;
}
}  // namespace

std::optional<Node> ConnectionOutletState::currentNode() const {
  return nodeWithId(m_nodes.nodes(), m_nodes.currentNodeId().value());
}

std::optional<NodeGroup> ConnectionOutletState::currentNodeGroup() const {
  const std::optional<std::int64_t> id = m_nodes.currentNodeGroupId().value();
  const std::optional<std::vector<NodeGroup>> groups = m_nodes.groups();
  if (!id || !groups) return std::nullopt;
  for (const NodeGroup& group : *groups) {
    if (group.id == id) return group;
  }
  return std::nullopt;
}

std::optional<Node> ConnectionOutletState::currentFrontProxyNode() const {
  return nodeWithId(m_nodes.nodes(), m_frontProxyId.value());
}

std::optional<NodeSubscription> ConnectionOutletState::currentSubscription() const {
  const std::optional<QString>& key = m_selectedKey.value();
  if (!key) return std::nullopt;
  for (const NodeSubscription& subscription : m_nodes.subscriptions()) {
    if (subscriptionSourceKey(subscription.id, subscription.url) == *key) return subscription;
  }
  return std::nullopt;
}

OutletCurrentSubscription::OutletCurrentSubscription(ConnectionOutletState& outlet) : m_outlet(outlet) {
  connect(&outlet, &OutletState::changed, this, &CurrentSubscriptionSource::changed);
}

}  // namespace zelk
