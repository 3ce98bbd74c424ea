#pragma once

#include <cstdint>
#include <optional>

#include <QString>

namespace zelk {

// The keys of the tray menu's entries. A choice key is its prefix followed by
// the id in decimal; no prefix begins another, so a key matches one parser.
struct TrayMenuKey {
  static inline const QString kSelectNodePrefix = QStringLiteral("select_node:");
  static inline const QString kSelectNodeGroupPrefix = QStringLiteral("select_node_group:");
  static inline const QString kSelectPolicyPrefix = QStringLiteral("select_policy:");
  static inline const QString kSubscriptionNodesPrefix = QStringLiteral("subscription_nodes:");

  static QString selectNode(std::int64_t id) { return kSelectNodePrefix + QString::number(id); }
  static QString selectNodeGroup(std::int64_t id) { return kSelectNodeGroupPrefix + QString::number(id); }
  static QString selectPolicy(std::int64_t id) { return kSelectPolicyPrefix + QString::number(id); }
  static QString subscriptionNodes(std::int64_t id) { return kSubscriptionNodesPrefix + QString::number(id); }

  static std::optional<std::int64_t> selectedNodeId(const QString& key) {
    return _parseId(key, kSelectNodePrefix);
  }
  static std::optional<std::int64_t> selectedNodeGroupId(const QString& key) {
    return _parseId(key, kSelectNodeGroupPrefix);
  }
  static std::optional<std::int64_t> selectedPolicyId(const QString& key) {
    return _parseId(key, kSelectPolicyPrefix);
  }

  // The rest of the key after `prefix` as a decimal id: ASCII digits only (no
  // sign, space or exponent) and within the 64-bit range; else none.
  static std::optional<std::int64_t> _parseId(const QString& key, const QString& prefix);
};

}  // namespace zelk
