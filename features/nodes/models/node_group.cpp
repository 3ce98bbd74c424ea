/*
 * Reads and writes subscription and group records and works out which nodes a group contains and
 * how they are listed. Reading is lenient: numeric settings of the wrong type take a default, and
 * text members accept any value in its text form. A group stores only node ids, so resolveMembers
 * must be given the current node list to turn them into nodes. For choosing members,
 * nodeGroupMemberSections splits the nodes by the subscription that owns them and orders each
 * section with sortNodeGroupMembers.
 */
#include "features/nodes/models/node_group.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "core/base/iso_time.h"
#include "features/nodes/models/json_values.h"

namespace zelk {
namespace {

using json = nlohmann::ordered_json;

using jsonvalue::member;

// Does not throw on a wrong type: the text "300" is not parsed but gives the fallback, as a
// missing member does.
std::int64_t lenientNumberOr(const json& object, const char* name, std::int64_t fallback) {
  const json* value = member(object, name);
  return value && value->is_number() ? jsonvalue::truncate(*value) : fallback;
}

// The whole text must be a number within 64 bits; "", "12a" and "3.0" give no value, so callers
// can drop the item.
std::optional<std::int64_t> decimal(const QString& text) {
  bool ok = false;
  const qint64 value = text.toLongLong(&ok);
  if (!ok) return std::nullopt;
  return value;
}

json idArray(const std::vector<std::int64_t>& ids) {
  json out = json::array();
  for (std::int64_t id : ids) out.push_back(id);
  return out;
}

}  // namespace

NodeSubscription NodeSubscription::fromJson(const json& object) {
  NodeSubscription s;
  s.id = lenientNumberOr(object, "id", 0);
  const json* name = member(object, "name");
  // Only a missing or null name gets the default; a numeric name such as 7 becomes the text "7".
  s.name = name ? jsonvalue::qtextOf(*name) : QStringLiteral("Subscription");
  const json* url = member(object, "url");
  s.url = url ? jsonvalue::qtextOf(*url) : QString();
  if (const json* ids = member(object, "node_ids"); ids && ids->is_array()) {
    for (const json& item : *ids) {
      // Every JSON number is accepted and truncated, so 3.7 counts as id 3. Other items count only
      // if their text is a decimal number: "12" is kept, true is dropped.
      if (item.is_number()) {
        s.nodeIds.push_back(jsonvalue::truncate(item));
      } else if (const auto id = decimal(jsonvalue::qtextOf(item))) {
        s.nodeIds.push_back(*id);
      }
    }
  }
  s.autoUpdateInterval = lenientNumberOr(object, "auto_update_interval", 21600);
  if (const json* updated = member(object, "updated_at")) s.updatedAt = parseIsoTime(jsonvalue::qtextOf(*updated));
  return s;
}

// These texts are what toJson stores and fromJson compares against, so changing one makes existing
// records read as leastPing. The last case breaks to the return after the switch, which gives
// every path a result.
QString key(NodeGroupStrategy strategy) {
  switch (strategy) {
    case NodeGroupStrategy::fallback: return QStringLiteral("fallback");
    case NodeGroupStrategy::loadBalance: return QStringLiteral("loadBalance");
    case NodeGroupStrategy::leastPing: break;
  }
  return QStringLiteral("leastPing");
}

QString label(NodeGroupStrategy strategy) {
  switch (strategy) {
    case NodeGroupStrategy::fallback: return QStringLiteral("📦 主备切换");
    case NodeGroupStrategy::loadBalance: return QStringLiteral("⚖️ 负载均衡");
    case NodeGroupStrategy::leastPing: break;
  }
  return QStringLiteral("⚡ 最快延迟");
}

// Not interchangeable with key(): two of the three texts differ, for example "load-balance" here
// against "loadBalance" in stored records.
QString proxyGroupType(NodeGroupStrategy strategy) {
  switch (strategy) {
    case NodeGroupStrategy::fallback: return QStringLiteral("fallback");
    case NodeGroupStrategy::loadBalance: return QStringLiteral("load-balance");
    case NodeGroupStrategy::leastPing: break;
  }
  return QStringLiteral("url-test");
}

QString description(NodeGroupStrategy strategy) {
  switch (strategy) {
    case NodeGroupStrategy::fallback: return QStringLiteral("主节点不可用时按顺序切换备用节点");
    case NodeGroupStrategy::loadBalance: return QStringLiteral("同时使用多个节点，按连接分流");
    case NodeGroupStrategy::leastPing: break;
  }
  return QStringLiteral("定期测速，自动切换到延迟最低的节点");
}

NodeGroup NodeGroup::fromJson(const json& object) {
  NodeGroup g;
  if (const json* id = member(object, "id"); id && id->is_number()) g.id = jsonvalue::truncate(*id);
  const json* name = member(object, "name");
  g.name = name ? jsonvalue::qtextOf(*name) : QStringLiteral("未命名");
  const json* strategy = member(object, "strategy");
  const QString strategyText = strategy ? jsonvalue::qtextOf(*strategy) : QString();
  // Both spellings of load balancing are accepted, though toJson writes only "loadBalance". A
  // missing or unrecognised strategy keeps the struct's default, leastPing.
  if (strategyText == QLatin1String("fallback"))
    g.strategy = NodeGroupStrategy::fallback;
  else if (strategyText == QLatin1String("loadBalance") || strategyText == QLatin1String("load-balance"))
    g.strategy = NodeGroupStrategy::loadBalance;
  if (const json* ids = member(object, "node_ids"); ids && ids->is_array()) {
    for (const json& item : *ids) {
      // Only true integers are taken as numbers; 3.0 reads as the text "3.0".
      if (item.is_number_integer())
        g.nodeIds.push_back(jsonvalue::truncate(item));
      else if (const auto id = decimal(jsonvalue::qtextOf(item)))
        g.nodeIds.push_back(*id);
    }
  }
  if (const json* binding = member(object, "subscription_binding"))
    g.subscriptionBinding = SubscriptionBinding::fromJson(*binding);
  const json* url = member(object, "health_check_url");
  // Passes an absent URL as nullopt, so that the migration can tell it from a URL stored as an
  // empty text.
  g.healthCheckUrl = migrateDefaultNodeProbeUrl(url ? std::optional<QString>(jsonvalue::qtextOf(*url)) : std::nullopt);
  g.interval = lenientNumberOr(object, "interval", 300);
  g.tolerance = lenientNumberOr(object, "tolerance", 50);
  return g;
}

json NodeGroup::toJson() const {
  json out = json::object();
  // An unset id is left out rather than written as 0, so it reads back as unset.
  if (id) out["id"] = *id;
  out["name"] = name.toStdString();
  out["strategy"] = key(strategy).toStdString();
  out["node_ids"] = idArray(nodeIds);
  if (subscriptionBinding) out["subscription_binding"] = subscriptionBinding->toJson();
  out["health_check_url"] = healthCheckUrl.toStdString();
  out["interval"] = interval;
  out["tolerance"] = tolerance;
  return out;
}

// An empty optional keeps the current value. To remove all members, pass an optional that holds an
// empty vector.
NodeGroup NodeGroup::copyWith(std::optional<std::int64_t> newId, std::optional<std::vector<std::int64_t>> newNodeIds,
                              std::optional<SubscriptionBinding> newBinding) const {
  NodeGroup next = *this;
  if (newId) next.id = newId;
  if (newNodeIds) next.nodeIds = std::move(*newNodeIds);
  if (newBinding) next.subscriptionBinding = std::move(newBinding);
  return next;
}

std::vector<Node> NodeGroup::resolveMembers(const std::vector<Node>& nodes) const {
  std::unordered_map<std::int64_t, const Node*> byId;
  // emplace keeps the first node of a repeated id. The map points into `nodes`, so it is valid
  // only during this call; the result holds copies.
  for (const Node& node : nodes) byId.emplace(node.id, &node);
  std::unordered_set<std::int64_t> seen;
  std::vector<Node> members;
  for (std::int64_t id : nodeIds) {
    // A repeated id counts once, at its first position, and an id without a node is skipped: ids
    // 3, 1, 3, 9 with nodes 1 and 3 give 3, 1.
    if (!seen.insert(id).second) continue;
    const auto it = byId.find(id);
    if (it != byId.end()) members.push_back(*it->second);
  }
  return members;
}

std::vector<Node> sortNodeGroupMembers(const std::vector<Node>& members, NodeGroupMemberSort sort) {
  std::vector<Node> sorted = members;
  if (sort == NodeGroupMemberSort::original) return sorted;
  const auto latency = [sort](const Node& n) {
    return sort == NodeGroupMemberSort::ping ? n.pingLatencyMs : n.latencyMs;
  };
  std::stable_sort(sorted.begin(), sorted.end(), [&](const Node& a, const Node& b) {
    const int la = latency(a);
    const int lb = latency(b);
    // Latencies of 0 and below compare as equal to each other, which keeps the ordering consistent
    // and leaves them in place behind the tested nodes: 0, 80, -1, 30 becomes 30, 80, 0, -1.
    if (la > 0 && lb > 0) return la < lb;
    return la > 0 && lb <= 0;
  });
  return sorted;
}

std::vector<NodeGroupMemberSection> nodeGroupMemberSections(const std::vector<Node>& nodes,
                                                            const std::vector<NodeSubscription>& subscriptions,
                                                            NodeGroupMemberSort sort,
                                                            bool successfulSubscriptionsOnly) {
  std::unordered_map<std::int64_t, std::int64_t> owner;  // node id -> subscription id
  for (const NodeSubscription& s : subscriptions)
    for (std::int64_t id : s.nodeIds) owner.emplace(id, s.id);

  std::vector<Node> own;
  std::unordered_map<std::int64_t, std::vector<Node>> buckets;
  std::unordered_set<std::int64_t> seenNodes;
  for (const Node& node : nodes) {
    if (!seenNodes.insert(node.id).second) continue;
    const auto it = owner.find(node.id);
    if (it == owner.end())
      own.push_back(node);
    else
      buckets[it->second].push_back(node);
  }

  std::vector<NodeGroupMemberSection> sections;
  // The user's own nodes come first and are not subject to the success filter.
  if (!own.empty()) sections.push_back({std::nullopt, sortNodeGroupMembers(own, sort), false});
  std::unordered_set<std::int64_t> handled;
  for (const NodeSubscription& s : subscriptions) {
    // Records that share an id also share a bucket, so only the first of them gets a section.
    if (!handled.insert(s.id).second) continue;
    const std::vector<Node>& bucket = buckets[s.id];
    bool anyTested = false;
    // Computed over the whole bucket, before the filter, so that an empty section can still tell
    // "tested, none succeeded" from "not tested yet".
    for (const Node& n : bucket) anyTested = anyTested || n.connectionTestedAt.has_value() || n.latencyMs >= 0;
    std::vector<Node> members;
    for (const Node& n : bucket)
      if (!successfulSubscriptionsOnly || n.latencyMs > 0) members.push_back(n);
    // With the filter on, a subscription keeps its section even when no member is left; with it
    // off, one without nodes is omitted.
    if (!successfulSubscriptionsOnly && bucket.empty()) continue;
    sections.push_back({s, sortNodeGroupMembers(members, sort), anyTested});
  }
  return sections;
}

}  // namespace zelk
