#include "features/connect/services/core_config/yaml_builder.h"

#include <algorithm>
#include <cstdio>

#include "core/diagnostics/connection_log.h"
#include "core/mihomo/argument_error.h"
#include "core/mihomo/loopback_proxy_credentials.h"
#include "core/text/format_error.h"
#include "features/connect/services/core_config/core_dns.h"
#include "features/connect/services/core_config/core_proxies.h"

namespace zelk {

namespace {

using Json = nlohmann::ordered_json;

constexpr char kMapSourceListenerName[] = "zelk-map-source";

void checkExtraPort(const char* name, int port, std::initializer_list<int> others) {
  const QString parameter = QString::fromLatin1(name);
  if (port < 1 || port > 65535) {
    throw ArgumentError(parameter, QString::number(port), QStringLiteral("must be between 1 and 65535"));
  }
  for (int other : others) {
    if (port == other) {
      throw ArgumentError(parameter, QString::number(port),
                          QStringLiteral("already used by another listener"));
    }
  }
}

// `proxy` empty: the listener's connections go through the rules.
Json loopbackListener(const char* name, int port, const char* proxy, const QString& password = {}) {
  Json listener = Json::object();
  listener["name"] = name;
  listener["type"] = "http";
  listener["listen"] = "127.0.0.1";
  listener["port"] = port;
  if (*proxy) listener["proxy"] = proxy;
  listener["users"] = Json::array();
  if (!password.isEmpty()) {
    Json user = Json::object();
    user["username"] = kLoopbackProxyUser;
    user["password"] = password.toStdString();
    listener["users"].push_back(std::move(user));
  }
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
  sniffer["skip-dst-address"] = Json::array(
      {"0.0.0.0/8", "10.0.0.0/8", "100.64.0.0/10", "127.0.0.0/8", "169.254.0.0/16", "172.16.0.0/12",
       "192.168.0.0/16", "224.0.0.0/4", "::/128", "::1/128", "fc00::/7", "fe80::/10", "ff00::/8"});
  return sniffer;
}

// Code points a YAML reader refuses anywhere in a document (a real core
// fails the whole file on one of them), though JSON lets them stand raw.
bool isYamlForbidden(std::uint32_t code) {
  return code == 0x7F || (code >= 0x80 && code <= 0x9F && code != 0x85) || code == 0xFFFE || code == 0xFFFF;
}

// JSON's own writing of a text, with the code points YAML forbids written as
// \uXXXX escapes: still JSON, read back as the same text.
std::string quotedText(const std::string& text) {
  const std::string json = Json(text).dump(-1, ' ', false, Json::error_handler_t::replace);
  std::string out;
  out.reserve(json.size());
  const auto* p = reinterpret_cast<const unsigned char*>(json.data());
  const auto* end = p + json.size();
  while (p < end) {
    // The library wrote valid UTF-8: only the lengths need reading.
    const int length = *p < 0x80 ? 1 : (*p & 0xE0) == 0xC0 ? 2 : (*p & 0xF0) == 0xE0 ? 3 : 4;
    std::uint32_t code = length == 1   ? *p
                         : length == 2 ? (*p & 0x1F)
                         : length == 3 ? (*p & 0x0F)
                                       : (*p & 0x07);
    for (int i = 1; i < length && p + i < end; ++i) code = (code << 6) | (p[i] & 0x3F);
    if (isYamlForbidden(code)) {
      char escaped[7];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(code));
      out += escaped;
    } else {
      out.append(reinterpret_cast<const char*>(p),
                 static_cast<std::size_t>(std::min<std::ptrdiff_t>(length, end - p)));
    }
    p += length;
  }
  return out;
}

// Valid UTF-8 without anything JSON must escape or YAML forbids: copied as it is.
bool isPlainText(const std::string& text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    const unsigned char c = *p;
    if (c < 0x80) {
      if (c < 0x20 || c == '"' || c == '\\' || isYamlForbidden(c)) return false;
      ++p;
      continue;
    }
    int length = 0;
    std::uint32_t code = 0;
    if ((c & 0xE0) == 0xC0) {
      length = 2;
      code = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      length = 3;
      code = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      length = 4;
      code = c & 0x07;
    } else {
      return false;
    }
    if (end - p < length) return false;
    for (int i = 1; i < length; ++i) {
      if ((p[i] & 0xC0) != 0x80) return false;
      code = (code << 6) | (p[i] & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    static constexpr std::uint32_t kMinimum[] = {0, 0, 0x80, 0x800, 0x10000};
    if (code < kMinimum[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
    if (isYamlForbidden(code)) return false;
    p += length;
  }
  return true;
}

void encodeValue(const Json& value, int depth, std::string& out) {
  const auto newline = [&out](int level) {
    out += '\n';
    out.append(static_cast<std::size_t>(level) * 2, ' ');
  };
  switch (value.type()) {
    case Json::value_t::object: {
      if (value.empty()) {
        out += "{}";
        return;
      }
      out += '{';
      bool first = true;
      for (auto it = value.begin(); it != value.end(); ++it) {
        if (!first) out += ',';
        first = false;
        newline(depth + 1);
        if (isPlainText(it.key())) {
          out += '"';
          out += it.key();
          out += '"';
        } else {
          out += quotedText(it.key());
        }
        out += ": ";
        encodeValue(it.value(), depth + 1, out);
      }
      newline(depth);
      out += '}';
      return;
    }
    case Json::value_t::array: {
      if (value.empty()) {
        out += "[]";
        return;
      }
      out += '[';
      bool first = true;
      for (const Json& element : value) {
        if (!first) out += ',';
        first = false;
        newline(depth + 1);
        encodeValue(element, depth + 1, out);
      }
      newline(depth);
      out += ']';
      return;
    }
    case Json::value_t::string: {
      const std::string& text = value.get_ref<const std::string&>();
      if (isPlainText(text)) {
        out += '"';
        out += text;
        out += '"';
        return;
      }
      break;
    }
    case Json::value_t::boolean:
      out += value.get<bool>() ? "true" : "false";
      return;
    case Json::value_t::number_integer:
      out += std::to_string(value.get<std::int64_t>());
      return;
    case Json::value_t::number_unsigned:
      out += std::to_string(value.get<std::uint64_t>());
      return;
    default:
      break;
  }
  // Texts that need escaping, numbers with fractions and null: the library's
  // own writing, which is what the rest of this encoder reproduces.
  out += value.is_string() ? quotedText(value.get_ref<const std::string&>())
                           : value.dump(-1, ' ', false, Json::error_handler_t::replace);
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
  checkExtraPort("sourceGeoPort", inputs.sourceGeoPort,
                 {inputs.mixedPort, inputs.controllerPort, inputs.speedTestPort});
  if (inputs.sourceGeoPassword.isEmpty())
    throw ArgumentError(QStringLiteral("sourceGeoPassword"), QString(), QStringLiteral("must not be empty"));

  Json doc = inputs.listenerSettings.configuration(inputs.mixedPort);
  // Its one allowed target is decided by the first rules below, not by a
  // fixed outbound.
  doc["listeners"].push_back(
      loopbackListener(kMapSourceListenerName, inputs.sourceGeoPort, "", inputs.sourceGeoPassword));
  doc["listeners"].push_back(
      loopbackListener("zelk-speed-test", inputs.speedTestPort, "Proxy", inputs.sourceGeoPassword));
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
  if (inputs.routingMark) doc["routing-mark"] = *inputs.routingMark;

  // A stored rule that would break its line stays out of every part of the
  // document, the DNS choices included.
  const std::vector<Rule> rules = CoreRules::usableRules(inputs.policy, warn);
  doc["dns"] = CoreDns::build(rules, inputs.listenerSettings.lanEnabled());
  doc["sniffer"] = snifferSection();
  doc["proxies"] = std::move(proxies.proxies);
  doc["proxy-groups"] = std::move(proxies.proxyGroups);
  Policy checked = inputs.policy;
  checked.rules = rules;
  QSet<QString> outbounds;
  for (const char* section : {"proxies", "proxy-groups"}) {
    for (const Json& entry : doc[section]) {
      if (entry.is_object() && entry.contains("name") && entry["name"].is_string())
        outbounds.insert(QString::fromStdString(entry["name"].get<std::string>()));
    }
  }
  Json lines = Json::array();
  for (const QString& line :
       CoreRules::directOnlyToLines(QString::fromLatin1(kMapSourceListenerName), inputs.sourceGeoOrigin))
    lines.push_back(line.toStdString());
  // Ahead of every other line: nothing a LAN client sends reaches this
  // machine or what lies behind it, whatever a later rule would allow.
  if (inputs.listenerSettings.lanEnabled()) {
    for (const QString& line : CoreRules::listenerRefusalLines(
             QString::fromLatin1(ProxyListenerSettings::kLanListenerName), inputs.ownAddresses))
      lines.push_back(line.toStdString());
  }
  for (const QString& line :
       CoreRules::build(checked, inputs.processRules, inputs.processRoutingEnabled, warn, &outbounds)) {
    lines.push_back(line.toStdString());
  }
  doc["rules"] = std::move(lines);
  return doc;
}

std::string YamlBuilder::encode(const Json& document) {
  std::string out;
  out.reserve(1 << 16);
  encodeValue(document, 0, out);
  return out;
}

std::string YamlBuilder::build(const YamlBuildInputs& inputs) { return encode(document(inputs)); }

}  // namespace zelk
