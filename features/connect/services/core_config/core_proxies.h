#pragma once

#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

#include <QString>
#include <nlohmann/json.hpp>

#include "features/nodes/models/node.h"
#include "features/nodes/models/node_group.h"

namespace zelk {

// The core's own outbound names and the names it keeps for itself: a node or
// group taking one of them would shadow it or keep the core from starting.
const std::vector<QString>& reservedCoreNames();

// Everything the proxies step needs of a connection request.
struct CoreProxyInputs {
  const std::vector<const Node*>* usableNodes = nullptr;  // input order, link not blank
  const std::vector<NodeGroup>* nodeGroups = nullptr;
  const NodeGroup* selectedNodeGroup = nullptr;
  std::optional<std::int64_t> selectedNodeId;
  std::optional<std::int64_t> frontProxyNodeId;
};

// The document's "proxies" and "proxy-groups", with the unique name every node
// and group got. "proxies" holds exactly the usable nodes in input order: the
// connection controller pairs entry n with usable node n.
struct CoreProxies {
  nlohmann::ordered_json proxies = nlohmann::ordered_json::array();
  nlohmann::ordered_json proxyGroups = nlohmann::ordered_json::array();
  std::vector<QString> nodeNames;  // per usable node, in input order
  std::unordered_map<std::int64_t, QString> groupNames;

  // Throws what the share-link translation throws for a link it cannot read.
  static CoreProxies build(const CoreProxyInputs& inputs);
};

}  // namespace zelk
