// The pure parts of connecting: the configuration scope, the proxy identities,
// the group preflight order and the subscription freshness rules, and the
// candidate loop of a subscription run, which takes its effects as operations.

#include <algorithm>
#include <unordered_set>

#include "core/base/error_text.h"
#include "core/base/iso_time.h"
#include "features/connect/state/desktop_connection_controller.h"

namespace zelk {

using Json = nlohmann::ordered_json;

ConnectionConfigurationScope buildConnectionConfigurationScope(const std::vector<NodeGroup>& groups,
                                                               const std::vector<Node>& nodes,
                                                               std::optional<std::int64_t> frontProxyNodeId,
                                                               const std::vector<ProcessRule>& processRules,
                                                               const std::optional<NodeGroup>& runtimeGroup,
                                                               const std::optional<Node>& currentNode) {
  std::set<QString> targets;
  for (const ProcessRule& rule : processRules) {
    if (!rule.enabled || rule.action != process_rules::RuleAction::proxy || !rule.targetProxy) continue;
    const QString target = rule.targetProxy->trimmed();
    if (!target.isEmpty()) targets.insert(target);
  }
  ConnectionConfigurationScope scope;
  std::unordered_set<std::int64_t> ids;
  if (currentNode) ids.insert(currentNode->id);
  if (runtimeGroup) ids.insert(runtimeGroup->nodeIds.begin(), runtimeGroup->nodeIds.end());
  for (const NodeGroup& group : groups) {
    const bool isRuntime = runtimeGroup && runtimeGroup->id && group.id == runtimeGroup->id;
    if (!isRuntime && !targets.count(group.name)) continue;
    scope.groups.push_back(group);
    ids.insert(group.nodeIds.begin(), group.nodeIds.end());
  }
  for (const Node& node : nodes) {
    if (targets.count(node.name)) ids.insert(node.id);
  }
  if (frontProxyNodeId) ids.insert(*frontProxyNodeId);
  for (const Node& node : nodes) {
    if (ids.count(node.id)) scope.nodes.push_back(node);
  }
  return scope;
}

std::set<QString> processRuleTargetsToAdd(const QString& document, const QStringList& lines,
                                          const std::vector<Node>& nodes,
                                          const std::vector<NodeGroup>& groups) {
  const Json parsed = Json::parse(document.toStdString(), nullptr, false);
  std::set<QString> present;
  for (const char* section : {"proxies", "proxy-groups"}) {
    if (!parsed.is_object() || !parsed.contains(section) || !parsed[section].is_array()) continue;
    for (const Json& entry : parsed[section]) {
      if (entry.is_object() && entry.contains("name") && entry["name"].is_string())
        present.insert(QString::fromStdString(entry["name"].get<std::string>()));
    }
  }
  std::set<QString> known;
  for (const Node& node : nodes) known.insert(node.name);
  for (const NodeGroup& group : groups) known.insert(group.name);
  std::set<QString> missing;
  for (const QString& line : lines) {
    // The target is the line's last field: rule values never hold a comma.
    const QString target = line.section(QLatin1Char(','), -1);
    if (!present.count(target) && known.count(target)) missing.insert(target);
  }
  return missing;
}

std::map<QString, std::int64_t> proxyNodeIdsFromConfig(const QString& configuration,
                                                       const std::vector<Node>& nodes) {
  const Json document = Json::parse(configuration.toStdString(), nullptr, false);
  if (document.is_discarded() || !document.is_object()) return {};
  const auto proxiesAt = document.find("proxies");
  if (proxiesAt == document.end() || !proxiesAt->is_array()) return {};
  std::vector<const Json*> proxies;
  for (const Json& entry : *proxiesAt) {
    if (entry.is_object()) proxies.push_back(&entry);
  }
  std::vector<const Node*> candidates;
  for (const Node& node : nodes) {
    if (!node.link.trimmed().isEmpty()) candidates.push_back(&node);
  }
  if (proxies.size() != candidates.size()) return {};
  std::map<QString, std::int64_t> result;
  for (std::size_t i = 0; i < proxies.size(); ++i) {
    const auto name = proxies[i]->find("name");
    if (name == proxies[i]->end() || !name->is_string()) continue;
    result[QString::fromStdString(name->get<std::string>())] = candidates[i]->id;
  }
  return result;
}

std::optional<QString> latestGroupConnectionLeaf(const Json& connections,
                                                 const std::map<QString, std::int64_t>& proxyNodeIds,
                                                 const std::set<std::int64_t>& memberNodeIds) {
  if (!connections.is_object()) return std::nullopt;
  const auto list = connections.find("connections");
  if (list == connections.end() || !list->is_array()) return std::nullopt;
  std::optional<QString> kept;
  WallTime keptStart{};
  for (const Json& connection : *list) {
    if (!connection.is_object()) continue;
    const auto chains = connection.find("chains");
    if (chains == connection.end() || !chains->is_array()) continue;
    std::optional<QString> leaf;
    for (const Json& entry : *chains) {
      if (!entry.is_string()) continue;
      const QString name = QString::fromStdString(entry.get<std::string>());
      const auto id = proxyNodeIds.find(name);
      if (id != proxyNodeIds.end() && memberNodeIds.count(id->second)) {
        leaf = name;
        break;
      }
    }
    if (!leaf) continue;
    WallTime start{};
    const auto startAt = connection.find("start");
    if (startAt != connection.end() && startAt->is_string()) {
      start = parseIsoTime(QString::fromStdString(startAt->get<std::string>())).value_or(WallTime{});
    }
    if (!kept || start > keptStart) {
      kept = leaf;
      keptStart = start;
    }
  }
  return kept;
}

QString nodeGroupSignature(const NodeGroup& group, const std::vector<Node>& nodes) {
  QStringList ids;
  for (std::int64_t id : group.nodeIds) ids << QString::number(id);
  QStringList links;
  for (const Node& member : group.resolveMembers(nodes)) links << member.link;
  return QStringList{group.id ? QString::number(*group.id) : QString(), key(group.strategy),
                     group.healthCheckUrl, ids.join(QLatin1Char(',')), links.join(QLatin1Char('|'))}
      .join(QLatin1Char(':'));
}

std::vector<Node> orderedNodeGroupCandidates(const NodeGroup& group, const std::vector<Node>& nodes,
                                             const std::optional<QString>& lastLink, WallTime now) {
  const std::vector<Node> members = group.resolveMembers(nodes);
  struct Ranked {
    int rank;
    int latency;
    std::size_t position;
  };
  std::vector<Ranked> ranks;
  for (std::size_t i = 0; i < members.size(); ++i) {
    const Node& node = members[i];
    const bool fresh = node.hasFreshSuccessfulConnectionTest(now, group.healthCheckUrl);
    const bool last = lastLink && node.link == *lastLink;
    int rank = 5;
    if (fresh && last) {
      rank = 0;
    } else if (fresh) {
      rank = 1;
    } else if (last) {
      rank = 2;
    } else if (node.latencyMs > 0) {
      rank = 3;
    } else if (node.latencyMs < 0) {
      rank = 4;
    }
    ranks.push_back({rank, node.latencyMs, i});
  }
  std::sort(ranks.begin(), ranks.end(), [](const Ranked& a, const Ranked& b) {
    if (a.rank != b.rank) return a.rank < b.rank;
    if ((a.rank == 1 || a.rank == 3) && a.latency != b.latency) return a.latency < b.latency;
    return a.position < b.position;
  });
  std::vector<Node> ordered;
  for (const Ranked& r : ranks) ordered.push_back(members[r.position]);
  return ordered;
}

NodeGroup fastPreflightRuntimeGroup(const NodeGroup& group, const std::vector<Node>& nodes,
                                    std::int64_t pickedNodeId, const std::set<std::int64_t>& failedNodeIds,
                                    WallTime now) {
  std::vector<std::int64_t> ids{pickedNodeId};
  for (const Node& member : group.resolveMembers(nodes)) {
    if (member.id == pickedNodeId) continue;
    if (member.hasFreshSuccessfulConnectionTest(now, group.healthCheckUrl) &&
        !failedNodeIds.count(member.id)) {
      ids.push_back(member.id);
    }
  }
  return group.copyWith(std::nullopt, ids, std::nullopt);
}

std::vector<Node> subscriptionMembers(const NodeSubscription& subscription, const std::vector<Node>& nodes) {
  const std::set<std::int64_t> ids(subscription.nodeIds.begin(), subscription.nodeIds.end());
  std::vector<Node> members;
  for (const Node& node : nodes) {
    if (!ids.count(node.id)) continue;
    if (node.status == NodeStatus::disabled || node.status == NodeStatus::expired) continue;
    members.push_back(node);
  }
  return members;
}

std::vector<Node> orderedSubscriptionCandidates(const NodeSubscription& subscription,
                                                const std::vector<Node>& nodes, WallTime now) {
  std::vector<Node> candidates;
  for (const Node& node : subscriptionMembers(subscription, nodes)) {
    if (node.hasFreshSuccessfulConnectionTest(now)) candidates.push_back(node);
  }
  std::sort(candidates.begin(), candidates.end(), [](const Node& a, const Node& b) {
    if (a.latencyMs != b.latencyMs) return a.latencyMs < b.latencyMs;
    return a.id < b.id;
  });
  return candidates;
}

bool subscriptionUpdateIsFresh(const NodeSubscription& subscription, WallTime now) {
  if (!subscription.updatedAt || *subscription.updatedAt > now) return false;
  return now - *subscription.updatedAt < std::chrono::hours(24);
}

bool subscriptionTestsAreFresh(const NodeSubscription& subscription, const std::vector<Node>& nodes,
                               WallTime now) {
  if (!subscriptionUpdateIsFresh(subscription, now)) return false;
  const std::vector<Node> members = subscriptionMembers(subscription, nodes);
  if (members.empty()) return false;
  const QString url = defaultNodeProbeUrl();
  return std::all_of(members.begin(), members.end(), [&](const Node& node) {
    if (!node.connectionTestedAt) return false;
    const WallTime tested = *node.connectionTestedAt;
    return tested >= *subscription.updatedAt && tested <= now && now - tested < std::chrono::hours(24) &&
           node.connectionTestUrl == url;
  });
}

int subscriptionTestProgressStep(int total) { return std::clamp((total + 49) / 50, 1, 64); }

QCoro::Task<std::optional<Node>> connectSubscriptionCandidates(std::vector<Node> candidates,
                                                               SubscriptionCandidateOperations ops) {
  const int count = static_cast<int>(candidates.size());
  for (int i = 0; i < count; ++i) {
    if (!ops.isCurrent()) co_return std::nullopt;
    const Node candidate = candidates[static_cast<std::size_t>(i)];
    QCoro::Task<bool> eligibleBefore = ops.eligible(candidate);
    const bool eligible = co_await eligibleBefore;
    if (!eligible) continue;
    ops.progress(i + 1, count);
    QCoro::Task<> stopBefore = ops.stop();
    co_await stopBefore;
    if (!ops.isCurrent()) co_return std::nullopt;

    int delay = 0;
    bool stale = false;
    std::exception_ptr failure;
    try {
      QCoro::Task<> connecting = ops.connect(candidate);
      co_await connecting;
      if (ops.isCurrent()) {
        QCoro::Task<int> verifying = ops.verify();
        delay = co_await verifying;
      } else {
        stale = true;
      }
    } catch (...) {
      failure = std::current_exception();
      delay = 0;
    }
    if (stale) {
      QCoro::Task<> stopStale = ops.stop();
      co_await stopStale;
      co_return std::nullopt;
    }
    if (failure && ops.isCurrent()) ops.onError(candidate, errorText(failure));

    if (ops.isCurrent()) {
      QCoro::Task<bool> eligibleAfter = ops.eligible(candidate);
      const bool stillEligible = co_await eligibleAfter;
      if (!stillEligible) {
        QCoro::Task<> stopIneligible = ops.stop();
        co_await stopIneligible;
        continue;
      }
      QCoro::Task<> recording = ops.record(candidate, delay < 1 ? 0 : delay);
      co_await recording;
      if (ops.isCurrent()) {
        if (delay > 0) co_return candidate;
        continue;
      }
    }
    QCoro::Task<> stopOvertaken = ops.stop();
    co_await stopOvertaken;
    co_return std::nullopt;
  }
  if (ops.isCurrent()) {
    QCoro::Task<> stopAfter = ops.stop();
    co_await stopAfter;
  }
  co_return std::nullopt;
}

}  // namespace zelk
