#include "features/connect/services/core_config/core_proxies.h"

#include <algorithm>
#include <unordered_set>

#include <QHash>
#include <QSet>

#include "features/nodes/models/node_probe_url.h"
#include "features/nodes/services/proxy_link_parser/proxy_link_parser.h"

namespace zelk {

namespace {

using Json = nlohmann::ordered_json;

// Hands out names no node or group has taken yet: "HK", then "HK #2", "HK #3".
// The next number to try is remembered per base name, so that thousands of
// nodes sharing one name cost no more than distinct names: every number below
// it was already found taken, and taken names are never given back.
class UniqueNames {
 public:
  UniqueNames() {
    for (const QString& name : reservedCoreNames()) m_taken.insert(name);
  }

  QString take(const QString& wanted) {
    QString candidate = wanted.trimmed();
    if (candidate.isEmpty()) candidate = QStringLiteral("Node");
    if (!m_taken.contains(candidate)) {
      m_taken.insert(candidate);
      return candidate;
    }
    int& next = m_nextSuffix[candidate];
    if (next < 2) next = 2;
    for (;; ++next) {
      QString name = candidate + QStringLiteral(" #") + QString::number(next);
      if (!m_taken.contains(name)) {
        m_taken.insert(name);
        ++next;
        return name;
      }
    }
  }

 private:
  QSet<QString> m_taken;
  QHash<QString, int> m_nextSuffix;
};

std::string utf8(const QString& text) { return text.toStdString(); }

Json nameList(const std::vector<std::string>& names) {
  Json list = Json::array();
  list.get_ref<Json::array_t&>().reserve(names.size());
  for (const std::string& name : names) list.push_back(name);
  return list;
}

}  // namespace

const std::vector<QString>& reservedCoreNames() {
  static const std::vector<QString> names = {
      QStringLiteral("Proxy"),
      QStringLiteral("Auto"),
      QStringLiteral("Fallback"),
      QStringLiteral("DIRECT"),
      QStringLiteral("REJECT"),
      // Built into the core itself, which refuses a proxy or group of that name.
      QStringLiteral("REJECT-DROP"),
      QStringLiteral("PASS"),
      QStringLiteral("COMPATIBLE"),
      QStringLiteral("GLOBAL"),
  };
  return names;
}

CoreProxies CoreProxies::build(const CoreProxyInputs& inputs) {
  const std::vector<const Node*>& nodes = *inputs.usableNodes;
  CoreProxies result;
  UniqueNames names;

  // Nodes are named before any group, so nodes keep their plain names.
  // Each name is also kept in UTF-8 once: it is written up to four times.
  std::unordered_map<std::int64_t, std::size_t> nodeIndex;
  std::vector<std::string> nodeNamesUtf8;
  result.nodeNames.reserve(nodes.size());
  nodeNamesUtf8.reserve(nodes.size());
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    result.nodeNames.push_back(names.take(nodes[i]->name));
    nodeNamesUtf8.push_back(utf8(result.nodeNames.back()));
    nodeIndex.emplace(nodes[i]->id, i);
  }
  const auto nameOfNode = [&](std::int64_t id) -> const QString* {
    const auto it = nodeIndex.find(id);
    return it == nodeIndex.end() ? nullptr : &result.nodeNames[it->second];
  };

  std::unordered_set<std::int64_t> dialerSet;
  if (inputs.selectedNodeGroup) {
    dialerSet.insert(inputs.selectedNodeGroup->nodeIds.begin(), inputs.selectedNodeGroup->nodeIds.end());
  } else if (inputs.selectedNodeId) {
    dialerSet.insert(*inputs.selectedNodeId);
  }
  std::optional<QString> frontProxyName;
  if (inputs.frontProxyNodeId) {
    if (const QString* name = nameOfNode(*inputs.frontProxyNodeId)) frontProxyName = *name;
  }

  for (std::size_t i = 0; i < nodes.size(); ++i) {
    const Node& node = *nodes[i];
    Json entry = ProxyLinkParser::parse(node);
    entry["name"] = nodeNamesUtf8[i];
    if (frontProxyName && node.id != *inputs.frontProxyNodeId && dialerSet.count(node.id)) {
      entry["dialer-proxy"] = utf8(*frontProxyName);
    }
    result.proxies.push_back(std::move(entry));
  }

  // The given groups, and the selected one behind them when the list lacks it.
  std::vector<const NodeGroup*> groups;
  groups.reserve(inputs.nodeGroups->size() + 1);
  for (const NodeGroup& group : *inputs.nodeGroups) groups.push_back(&group);
  const NodeGroup* selected = inputs.selectedNodeGroup;
  const auto isSelected = [selected](const NodeGroup& group) {
    return group == *selected || (group.id && group.id == selected->id);
  };
  if (selected &&
      std::none_of(groups.begin(), groups.end(), [&](const NodeGroup* g) { return isSelected(*g); })) {
    groups.push_back(selected);
  }

  std::vector<QString> groupNameList;
  std::optional<QString> selectedOutlet;
  for (const NodeGroup* group : groups) {
    std::vector<std::string> members;
    for (std::int64_t id : group->nodeIds) {
      if (const auto it = nodeIndex.find(id); it != nodeIndex.end())
        members.push_back(nodeNamesUtf8[it->second]);
    }
    if (members.empty()) continue;  // no name, no entry, no place in "Proxy"
    const QString name = names.take(group->name);
    if (group->id) result.groupNames[*group->id] = name;
    groupNameList.push_back(name);
    if (selected && isSelected(*group)) selectedOutlet = name;

    Json entry = Json::object();
    entry["name"] = utf8(name);
    entry["type"] = utf8(proxyGroupType(group->strategy));
    entry["proxies"] = nameList(members);
    entry["url"] = utf8(group->healthCheckUrl);
    entry["timeout"] = 8000;
    entry["max-failed-times"] = 2;
    entry["interval"] = group->interval;
    entry["lazy"] = true;
    if (group->strategy == NodeGroupStrategy::leastPing) entry["tolerance"] = group->tolerance;
    if (group->strategy == NodeGroupStrategy::loadBalance) entry["strategy"] = "consistent-hashing";
    result.proxyGroups.push_back(std::move(entry));
  }
  if (!selected && inputs.selectedNodeId) {
    if (const QString* name = nameOfNode(*inputs.selectedNodeId)) selectedOutlet = *name;
  }

  // The connection controller selects the first member of "Proxy", so the
  // chosen outlet leads; every other name follows once.
  std::vector<std::string> selector;
  QSet<QString> listed;
  const auto add = [&](const QString& name, const std::string* text = nullptr) {
    if (!listed.contains(name)) {
      listed.insert(name);
      selector.push_back(text ? *text : utf8(name));
    }
  };
  if (selectedOutlet) add(*selectedOutlet);
  for (const QString& name : groupNameList) add(name);
  for (std::size_t i = 0; i < result.nodeNames.size(); ++i) add(result.nodeNames[i], &nodeNamesUtf8[i]);
  add(QStringLiteral("Auto"));
  add(QStringLiteral("Fallback"));

  Json proxy = Json::object();
  proxy["name"] = "Proxy";
  proxy["type"] = "select";
  proxy["proxies"] = nameList(selector);
  result.proxyGroups.push_back(std::move(proxy));

  const std::string probeUrl = utf8(defaultNodeProbeUrl());
  Json autoGroup = Json::object();
  autoGroup["name"] = "Auto";
  autoGroup["type"] = "url-test";
  autoGroup["url"] = probeUrl;
  autoGroup["interval"] = 300;
  autoGroup["tolerance"] = 50;
  autoGroup["lazy"] = true;
  autoGroup["proxies"] = nameList(nodeNamesUtf8);
  result.proxyGroups.push_back(std::move(autoGroup));

  Json fallback = Json::object();
  fallback["name"] = "Fallback";
  fallback["type"] = "fallback";
  fallback["url"] = probeUrl;
  fallback["interval"] = 60;
  fallback["lazy"] = true;
  fallback["proxies"] = nameList(nodeNamesUtf8);
  result.proxyGroups.push_back(std::move(fallback));
  return result;
}

}  // namespace zelk
