#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include <QString>
#include <QUrl>
#include <nlohmann/json.hpp>

#include "core/mihomo/proxy_listener_settings.h"
#include "features/connect/services/core_config/core_rules.h"
#include "features/nodes/models/node.h"
#include "features/nodes/models/node_group.h"
#include "features/policy/models/policy.h"
#include "features/process_rules/models/process_rule.h"

namespace zelk {

// Everything one connection request has decided. Every member is an input of
// the build; set each one.
struct YamlBuildInputs {
  int controllerPort = 0;
  bool tunEnabled = false;
  std::optional<std::int64_t> frontProxyNodeId;
  int mixedPort = 0;
  std::vector<NodeGroup> nodeGroups;
  std::vector<Node> nodes;
  Policy policy;
  bool processRoutingEnabled = false;
  std::vector<ProcessRule> processRules;
  ProxyListenerSettings listenerSettings;
  std::optional<QString> controllerSecret;
  std::optional<NodeGroup> selectedNodeGroup;
  std::optional<std::int64_t> selectedNodeId;
  int sourceGeoPort = 0;
  // The map-source listener goes around every proxy, TUN and the kill switch:
  // only the program itself may use it (this password, fresh each run, with
  // the user kLoopbackProxyUser) and only towards the geolocation origin,
  // whose host and port it is limited to. An empty or unusable origin leaves
  // it nowhere to go. The speed-test listener takes the same password: it
  // sends what it gets through the user's node, which no other account of
  // this machine may use.
  QString sourceGeoPassword;
  QUrl sourceGeoOrigin;
  int speedTestPort = 0;
  // This machine's addresses outside the private ranges (a public IPv4, the
  // global IPv6 ones): with the LAN listener on, its clients are refused
  // them as they are refused loopback and the private ranges.
  QStringList ownAddresses;
  // The firewall mark the core sets on its own sockets ("routing-mark"), so
  // that the host's guard (TUN, kill switch) can let them out. Linux only, and
  // only for a core that has the right to mark; absent: no such key.
  std::optional<std::uint32_t> routingMark;
  // Where rules left out of the document are reported; when empty, the
  // connection log gets a WARNING "connection" line.
  ConfigWarningSink warn;
};

// The whole configuration document the core runs. A pure function of its
// inputs apart from the warnings: no settings, no files, no state.
//
// The text carries the controller secret: whoever writes it to disk creates the
// file readable by the current user only (0600 on Linux).
class YamlBuilder {
 public:
  // 2-space-indented JSON (which the core reads as YAML), no final line break,
  // UTF-8 encoded: the bytes to write to the file as they are.
  // Throws, in this order of checks: FormatError "没有可用于连接的节点" without a
  // usable node; the share-link translation's FormatError; ArgumentError named
  // `speedTestPort`, `sourceGeoPort`, `sourceGeoPassword` (empty), then `port`
  // or `lanAddress`.
  static std::string build(const YamlBuildInputs& inputs);
  // The same document before encoding.
  static nlohmann::ordered_json document(const YamlBuildInputs& inputs);
  // The encoding of the document: two spaces per level, each member and element
  // on its own line, ": " after a name, [] and {} when empty, texts escaped as
  // JSON requires and otherwise written as they are.
  static std::string encode(const nlohmann::ordered_json& document);
};

}  // namespace zelk
