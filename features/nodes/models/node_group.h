#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include <QString>
#include <nlohmann/json.hpp>

#include "features/nodes/models/node.h"
#include "features/nodes/models/subscription_binding.h"

namespace zelk {

// A subscription as stored under "subscriptions"; read-only. The nodes service
// writes the records itself and carries unknown members along.
struct NodeSubscription {
  std::int64_t id = 0;
  QString name;
  QString url;
  std::vector<std::int64_t> nodeIds;
  std::int64_t autoUpdateInterval = 21600;
  std::optional<WallTime> updatedAt;

  static NodeSubscription fromJson(const nlohmann::ordered_json& json);
  bool operator==(const NodeSubscription&) const = default;
};

enum class NodeGroupStrategy { leastPing, fallback, loadBalance };

QString key(NodeGroupStrategy strategy);
QString label(NodeGroupStrategy strategy);
QString proxyGroupType(NodeGroupStrategy strategy);
QString description(NodeGroupStrategy strategy);

// A named set of member nodes the core treats as one outlet.
struct NodeGroup {
  std::optional<std::int64_t> id;
  QString name;
  NodeGroupStrategy strategy = NodeGroupStrategy::leastPing;
  std::vector<std::int64_t> nodeIds;
  std::optional<SubscriptionBinding> subscriptionBinding;
  QString healthCheckUrl;
  std::int64_t interval = 300;
  std::int64_t tolerance = 50;

  static NodeGroup fromJson(const nlohmann::ordered_json& json);
  nlohmann::ordered_json toJson() const;

  // Only these three may change; a binding cannot be removed through it.
  NodeGroup copyWith(std::optional<std::int64_t> newId, std::optional<std::vector<std::int64_t>> newNodeIds,
                     std::optional<SubscriptionBinding> newBinding) const;
  // The member nodes in the group's order; the first node of a repeated id counts.
  std::vector<Node> resolveMembers(const std::vector<Node>& nodes) const;

  bool operator==(const NodeGroup&) const = default;
};

enum class NodeGroupMemberSort { original, ping, proxy };

struct NodeGroupMemberSection {
  std::optional<NodeSubscription> subscription;  // none for the user's own nodes
  std::vector<Node> members;
  bool anyTested = false;
};

// Stable: positive latencies first, lower first; everything else keeps its order.
std::vector<Node> sortNodeGroupMembers(const std::vector<Node>& members, NodeGroupMemberSort sort);

std::vector<NodeGroupMemberSection> nodeGroupMemberSections(const std::vector<Node>& nodes,
                                                            const std::vector<NodeSubscription>& subscriptions,
                                                            NodeGroupMemberSort sort,
                                                            bool successfulSubscriptionsOnly = false);

}  // namespace zelk
