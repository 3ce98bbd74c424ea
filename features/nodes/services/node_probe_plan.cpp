/*
 * Turns a batch of nodes into the JSON configuration of one probe core. Each node goes through
 * ProxyLinkParser under a generated name; one that cannot be translated lands in rejectedNodeIds,
 * the others in both the proxies array and proxyNames, which leads a caller from node id to proxy.
 * The controller, the optional browser port and the routing settings are then added and the whole
 * is serialized into plan.config.
 */
#include "features/nodes/services/node_probe_plan.h"

#include <exception>

#include <nlohmann/json.hpp>

#include "core/mihomo/loopback_proxy_credentials.h"
#include "features/nodes/services/proxy_link_parser/proxy_link_parser.h"

namespace zelk {

// The index keeps names distinct even when one id occurs twice in a batch: node 7 at positions 0
// and 3 gives zelk-probe-7-0 and zelk-probe-7-3.
QString nodeProbeProxyName(std::int64_t nodeId, qsizetype index) {
  return QStringLiteral("zelk-probe-") + QString::number(nodeId) + QLatin1Char('-') + QString::number(index);
}

NodeProbePlan buildNodeProbePlan(const QList<Node>& nodes, quint16 controllerPort,
                                 const QString& controllerSecret, std::optional<quint16> browserProxyPort,
                                 std::optional<QString> browserProxyPassword) {
  using Json = nlohmann::ordered_json;
  NodeProbePlan plan;
  Json proxies = Json::array();
  for (qsizetype i = 0; i < nodes.size(); ++i) {
    const Node& node = nodes.at(i);
    const QString name = nodeProbeProxyName(node.id, i);
    Node renamed = node;
    renamed.name = name;
    Json entry;
    try {
      entry = ProxyLinkParser::parse(renamed);
    } catch (const std::exception&) {
      plan.rejectedNodeIds.insert(node.id);
      continue;
    }
    if (!entry.is_object()) {
      plan.rejectedNodeIds.insert(node.id);
      continue;
    }
    // Set again after the translation, so the entry carries exactly the name that proxyNames and
    // the select group refer to.
    entry["name"] = name.toStdString();
    proxies.push_back(std::move(entry));
    plan.proxyNames.append({node.id, name});
  }

  Json config = Json::object();
  config["external-controller"] = "127.0.0.1:" + std::to_string(controllerPort);
  if (!controllerSecret.isEmpty()) config["secret"] = controllerSecret.toStdString();
  const bool browser = browserProxyPort.has_value() && browserProxyPassword.has_value();
  if (browser) {
    config["mixed-port"] = *browserProxyPort;
    config["bind-address"] = "127.0.0.1";
    config["authentication"] = Json::array(
        {(QLatin1String(kLoopbackProxyUser) + QLatin1Char(':') + *browserProxyPassword).toStdString()});
  }
  config["mode"] = "rule";
  config["log-level"] = "warning";
  config["ipv6"] = true;
  config["tcp-concurrent"] = true;
  config["unified-delay"] = true;
  const bool any = !proxies.empty();
  config["proxies"] = std::move(proxies);
  if (any) {
    Json names = Json::array();
    for (const auto& [id, name] : plan.proxyNames) names.push_back(name.toStdString());
    config["proxy-groups"] =
        Json::array({Json{{"name", "ZELK-PROBE"}, {"type", "select"}, {"proxies", names}}});
  }
  config["rules"] = Json::array({"MATCH,ZELK-PROBE"});
  // The replace handler writes U+FFFD for invalid UTF-8; the default handler would throw and lose
  // the whole batch.
  plan.config = QByteArray::fromStdString(config.dump(2, ' ', false, Json::error_handler_t::replace));
  return plan;
}

}  // namespace zelk
