#include "features/policy/services/yaml_builder/yaml_builder.h"

#include "core/diagnostics/connection_log.h"
#include "core/mihomo/argument_error.h"
#include "core/text/format_error.h"
#include "features/policy/services/yaml_builder/core_dns.h"
#include "features/policy/services/yaml_builder/core_proxies.h"

namespace zelk {

namespace {

using Json = nlohmann::ordered_json;

void checkExtraPort(const char* name, int port, std::initializer_list<int> others) {
  const QString parameter = QString::fromLatin1(name);
  if (port < 1 || port > 65535) {
    throw ArgumentError(parameter, QString::number(port), QStringLiteral("must be between 1 and 65535"));
  }
  for (int other : others) {
    if (port == other) {
      throw ArgumentError(parameter, QString::number(port), QStringLiteral("already used by another listener"));
    }
  }
}

Json loopbackListener(const char* name, int port, const char* proxy) {
  Json listener = Json::object();
  listener["name"] = name;
  listener["type"] = "http";
  listener["listen"] = "127.0.0.1";
  listener["port"] = port;
  listener["proxy"] = proxy;
  listener["users"] = Json::array();
  return listener;
}

Json tunSection() {
  Json tun = Json::object();
  tun["enable"] = true;
  tun["stack"] = "mixed";
  tun["device"] = "Zelk";  // the adapter name the UDP guard and the readiness test look for
  tun["mtu"] = 1500;
  tun["auto-route"] = true;
  tun["auto-detect-interface"] = true;
  tun["strict-route"] = true;
  tun["dns-hijack"] = Json::array({"any:53", "tcp://any:53"});
  return tun;
}

Json snifferSection() {
  Json sniffer = Json::object();
  sniffer["enable"] = true;
  sniffer["parse-pure-ip"] = true;
  sniffer["force-dns-mapping"] = false;
  sniffer["override-destination"] = true;
  Json tls = Json::object();
  tls["ports"] = Json::array({443, 8443, 4244, 5242, 5243});
  Json sniff = Json::object();
  sniff["TLS"] = std::move(tls);
  sniffer["sniff"] = std::move(sniff);
  sniffer["skip-dst-address"] =
      Json::array({"0.0.0.0/8", "10.0.0.0/8", "100.64.0.0/10", "127.0.0.0/8", "169.254.0.0/16", "172.16.0.0/12",
                   "192.168.0.0/16", "224.0.0.0/4", "::/128", "::1/128", "fc00::/7", "fe80::/10", "ff00::/8"});
  return sniffer;
}

}  // namespace

Json YamlBuilder::document(const YamlBuildInputs& inputs) {
  const ConfigWarningSink warn = inputs.warn ? inputs.warn : ConfigWarningSink([](const QString& message) {
    ConnectionLog::instance().record(LogLevel::Warning, QStringLiteral("connection"), message);
  });

  std::vector<const Node*> usable;
  usable.reserve(inputs.nodes.size());
  for (const Node& node : inputs.nodes) {
    if (!node.link.trimmed().isEmpty()) usable.push_back(&node);
  }
  if (usable.empty()) throw FormatError("没有可用于连接的节点");

  CoreProxyInputs proxyInputs;
  proxyInputs.usableNodes = &usable;
  proxyInputs.nodeGroups = &inputs.nodeGroups;
  proxyInputs.selectedNodeGroup = inputs.selectedNodeGroup ? &*inputs.selectedNodeGroup : nullptr;
  proxyInputs.selectedNodeId = inputs.selectedNodeId;
  proxyInputs.frontProxyNodeId = inputs.frontProxyNodeId;
  CoreProxies proxies = CoreProxies::build(proxyInputs);

  checkExtraPort("speedTestPort", inputs.speedTestPort, {inputs.mixedPort, inputs.controllerPort});
  checkExtraPort("sourceGeoPort", inputs.sourceGeoPort, {inputs.mixedPort, inputs.controllerPort, inputs.speedTestPort});

  Json doc = inputs.listenerSettings.configuration(inputs.mixedPort);
  doc["listeners"].push_back(loopbackListener("zelk-map-source", inputs.sourceGeoPort, "DIRECT"));
  doc["listeners"].push_back(loopbackListener("zelk-speed-test", inputs.speedTestPort, "Proxy"));
  doc["mode"] = "rule";
  doc["log-level"] = "info";
  doc["ipv6"] = true;
  doc["tcp-concurrent"] = true;
  doc["unified-delay"] = true;
  doc["find-process-mode"] = "strict";
  doc["geodata-mode"] = true;
  doc["geodata-loader"] = "memconservative";
  doc["geosite-matcher"] = "succinct";
  doc["geo-auto-update"] = false;
  doc["external-controller"] = "127.0.0.1:" + std::to_string(inputs.controllerPort);
  if (inputs.controllerSecret && !inputs.controllerSecret->isEmpty()) {
    doc["secret"] = inputs.controllerSecret->toStdString();
  }
  Json profile = Json::object();
  profile["store-selected"] = true;
  profile["store-fake-ip"] = true;
  doc["profile"] = std::move(profile);
  if (inputs.tunEnabled) doc["tun"] = tunSection();

  // A stored rule that would break its line stays out of every part of the
  // document, the DNS choices included.
  const std::vector<Rule> rules = CoreRules::usableRules(inputs.policy, warn);
  doc["dns"] = CoreDns::build(rules);
  doc["sniffer"] = snifferSection();
  doc["proxies"] = std::move(proxies.proxies);
  doc["proxy-groups"] = std::move(proxies.proxyGroups);
  Policy checked = inputs.policy;
  checked.rules = rules;
  Json lines = Json::array();
  for (const QString& line : CoreRules::build(checked, inputs.processRules, inputs.processRoutingEnabled, warn)) {
    lines.push_back(line.toStdString());
  }
  doc["rules"] = std::move(lines);
  return doc;
}

std::string YamlBuilder::encode(const Json& document) {
  return document.dump(2, ' ', false, Json::error_handler_t::replace);
}

QString YamlBuilder::build(const YamlBuildInputs& inputs) { return QString::fromStdString(encode(document(inputs))); }

}  // namespace zelk
