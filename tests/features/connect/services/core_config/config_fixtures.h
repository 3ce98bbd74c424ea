#pragma once

#include <cstdint>
#include <initializer_list>
#include <vector>

#include <QString>
#include <QStringList>

#include "features/connect/services/core_config/yaml_builder.h"

namespace zelk::test {

// A node the core can dial: a SOCKS5 outlet on loopback (the port tells nodes apart).
inline Node socksNode(std::int64_t id, const QString& name, int port = 0) {
  Node node;
  node.id = id;
  node.name = name;
  node.link = QStringLiteral("socks5://127.0.0.1:%1").arg(port ? port : 10000 + static_cast<int>(id));
  return node;
}

inline NodeGroup group(std::optional<std::int64_t> id, const QString& name, std::vector<std::int64_t> members,
                       NodeGroupStrategy strategy = NodeGroupStrategy::leastPing) {
  NodeGroup g;
  g.id = id;
  g.name = name;
  g.nodeIds = std::move(members);
  g.strategy = strategy;
  g.healthCheckUrl = QStringLiteral("http://127.0.0.1:9/generate_204");
  g.interval = 120;
  g.tolerance = 80;
  return g;
}

inline Rule rule(RuleType type, const QString& value, RuleAction action,
                 RuleDnsMode dns = RuleDnsMode::automatic, RuleNetwork network = RuleNetwork::any,
                 const QString& port = {}) {
  return Rule(type, value, action, QStringLiteral("rule-id"), dns, network, port);
}

inline Policy policyOf(std::vector<Rule> rules) {
  Policy policy;
  policy.id = 1;
  policy.name = QStringLiteral("Test");
  policy.rules = std::move(rules);
  return policy;
}

// Two plain nodes, the usual ports, a proxy-by-default policy; warnings collected.
inline YamlBuildInputs baseInputs(QStringList* warnings = nullptr) {
  YamlBuildInputs in;
  in.controllerPort = 19090;
  in.mixedPort = 17890;
  in.sourceGeoPort = 17891;
  in.sourceGeoPassword = QStringLiteral("map-source-password");
  in.sourceGeoOrigin = QUrl(QStringLiteral("https://geo.example"));
  in.speedTestPort = 17892;
  in.nodes = {socksNode(1, QStringLiteral("A")), socksNode(2, QStringLiteral("B"))};
  in.policy = policyOf({rule(RuleType::match, QString(), RuleAction::proxy)});
  in.warn = [warnings](const QString& message) {
    if (warnings) warnings->append(message);
  };
  return in;
}

inline QStringList strings(const nlohmann::ordered_json& list) {
  QStringList out;
  for (const auto& item : list) out.append(QString::fromStdString(item.get<std::string>()));
  return out;
}

// The document's rules from the self-rules on: what stands before them guards
// the listeners.
inline QStringList rulesFromSelfRules(const nlohmann::ordered_json& document) {
  const QStringList lines = strings(document["rules"]);
  return lines.mid(lines.indexOf(QStringLiteral("PROCESS-NAME,mihomo.exe,DIRECT")));
}

inline QStringList keysOf(const nlohmann::ordered_json& object) {
  QStringList out;
  for (auto it = object.begin(); it != object.end(); ++it) out.append(QString::fromStdString(it.key()));
  return out;
}

}  // namespace zelk::test
