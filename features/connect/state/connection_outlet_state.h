#pragma once

#include <cstdint>
#include <map>
#include <optional>

#include <QString>

#include "ui/services/neighbour_services.h"
#include "core/base/state.h"
#include "features/connect/state/connection_seams.h"
#include "features/connect/state/outlet_state.h"
#include "features/nodes/models/subscription_connection_progress.h"

namespace zelk {

class AppStorage;

// The outbound key of an outlet: "subscription:" + source key, "group:" + id
// or "node:" + id. Per-outlet settings (the front proxy) are stored under it.
std::optional<QString> outboundKey(const std::optional<NodeSubscription>& subscription,
                                   std::optional<std::int64_t> groupId, std::optional<std::int64_t> nodeId);

// The holders that record which outlet the user chose and what the running
// configuration holds. Settable holders keep what the controller sets; the
// derived values are computed from the lists and selections when read.
class ConnectionOutletState final : public OutletState {
  Q_OBJECT
 public:
  ConnectionOutletState(ConnectionNodes& nodes, AppStorage& storage, QObject* parent = nullptr);

  State<bool>& nodeGroupPreflight() { return m_preflight; }
  State<std::optional<QString>>& selectedSubscriptionKey() { return m_selectedKey; }
  State<SubscriptionConnectionProgress>& subscriptionConnectionProgress() { return m_progress; }
  State<std::optional<std::int64_t>>& currentFrontProxyNodeId() { return m_frontProxyId; }
  State<std::map<QString, std::int64_t>>& activeProxyNodeIds() { return m_activeProxyNodeIds; }
  State<std::optional<int>>& speedTestProxyPortState() { return m_speedTestPort; }
  State<std::optional<int>>& sourceGeoProxyPortState() { return m_sourceGeoPort; }
  State<std::optional<QString>>& unansweredNodeState() { return m_unansweredNode; }

  std::optional<QString> currentOutboundKey() const;
  // Reads the front proxy of the current outbound key from storage again.
  void invalidateFrontProxy();

  // OutletState
  std::optional<Node> currentNode() const override;
  std::optional<NodeGroup> currentNodeGroup() const override;
  std::optional<Node> currentFrontProxyNode() const override;
  std::optional<NodeSubscription> currentSubscription() const override;
  std::optional<int> speedTestProxyPort() const override { return m_speedTestPort.value(); }
  std::optional<int> sourceGeoProxyPort() const override { return m_sourceGeoPort.value(); }
  std::optional<QString> unansweredNode() const override { return m_unansweredNode.value(); }
  std::optional<QString> subscriptionFailure() const override;

 private:
  void onInputsChanged();

  ConnectionNodes& m_nodes;
  AppStorage& m_storage;
  State<bool> m_preflight{false};
  State<std::optional<QString>> m_selectedKey;
  State<SubscriptionConnectionProgress> m_progress;
  State<std::optional<std::int64_t>> m_frontProxyId;
  State<std::map<QString, std::int64_t>> m_activeProxyNodeIds;
  State<std::optional<int>> m_speedTestPort;
  State<std::optional<int>> m_sourceGeoPort;
  State<std::optional<QString>> m_unansweredNode;
  std::optional<QString> m_lastOutboundKey;
};

// The subscription refresh scheduler's view of the current subscription.
class OutletCurrentSubscription final : public CurrentSubscriptionSource {
  Q_OBJECT
 public:
  explicit OutletCurrentSubscription(ConnectionOutletState& outlet);
  std::optional<NodeSubscription> value() const override { return m_outlet.currentSubscription(); }

 private:
  ConnectionOutletState& m_outlet;
};

}  // namespace zelk
