#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include <QHash>
#include <QString>
#include <QStringList>
#include <nlohmann/json.hpp>

namespace zelk {

// One node as a binding sees it: its id and its share link, the key by which a
// binding excludes a member and drops repeats.
struct SubscriptionMember {
  std::int64_t id = 0;
  QString key;
};

// Source key of a subscription -> the members it currently supplies, in its order.
using SubscriptionSources = QHash<QString, std::vector<SubscriptionMember>>;

// The source key of a subscription: its id, a line feed, its trimmed URL.
QString subscriptionSourceKey(std::int64_t id, const QString& url);

// A node group's binding to subscription sources. Immutable.
struct SubscriptionBinding {
  QStringList sourceIds;
  QStringList excludedKeys;
  QStringList extraNodeIds;
  QString origin = QStringLiteral("subscription");

  // None unless the value is an object whose "source_ids" is an array.
  static std::optional<SubscriptionBinding> fromJson(const nlohmann::ordered_json& value);
  nlohmann::ordered_json toJson() const;

  // The group's member ids: subscription nodes in binding order, then the
  // hand-added ones in stored order; one member per share link.
  std::vector<std::int64_t> resolve(const SubscriptionSources& sources,
                                    const std::vector<SubscriptionMember>& nodes) const;
  // The binding after the user set the members to `nodeIds`.
  SubscriptionBinding edited(const std::vector<std::int64_t>& nodeIds, const SubscriptionSources& sources) const;

  bool operator==(const SubscriptionBinding&) const = default;
};

}  // namespace zelk
