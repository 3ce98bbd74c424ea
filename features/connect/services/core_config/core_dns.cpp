#include "features/connect/services/core_config/core_dns.h"

#include <QStringList>

namespace zelk {

namespace {

using Json = nlohmann::ordered_json;

// Resolved through "default-nameserver"; queried directly.
Json domesticResolvers() {
  return Json::array({"https://dns.alidns.com/dns-query#DIRECT", "https://doh.pub/dns-query#DIRECT"});
}
// Addressed by IP so that no lookup is needed to reach them; queried through the proxy.
Json foreignResolvers() {
  return Json::array({"https://1.1.1.1/dns-query#Proxy", "https://8.8.8.8/dns-query#Proxy"});
}

}  // namespace

bool CoreDns::proxiesByDefault(const std::vector<Rule>& rules) {
  for (const Rule& rule : rules) {
    if (rule.type == RuleType::match) return rule.action == RuleAction::proxy;
  }
  return true;
}

bool CoreDns::isGlobal(const std::vector<Rule>& rules) {
  if (!proxiesByDefault(rules)) return false;
  for (const Rule& rule : rules) {
    if (rule.type == RuleType::match) break;
    if (rule.action != RuleAction::direct) continue;
    if (rule.type != RuleType::geosite && rule.type != RuleType::geoip) return false;
    const QStringList values = splitRuleValues(rule.value);
    if (values.isEmpty()) return false;
    for (const QString& value : values) {
      if (value != QLatin1String("private")) return false;
    }
  }
  return true;
}

Json CoreDns::build(const std::vector<Rule>& rules, bool lanListener) {
  const bool global = isGlobal(rules);
  const Json defaultPair = proxiesByDefault(rules) ? foreignResolvers() : domesticResolvers();

  // Keys keep their first place; a later rule for the same key only changes its resolvers.
  Json policy = Json::object();
  policy["geosite:private"] = domesticResolvers();
  if (!global) {
    policy["geosite:cn"] = domesticResolvers();
    policy["geosite:geolocation-!cn,gfw"] = foreignResolvers();
  }
  policy["+.viber.com"] = foreignResolvers();
  for (const Rule& rule : rules) {
    if (rule.type != RuleType::geosite && rule.type != RuleType::domain) continue;
    if (rule.dnsMode == RuleDnsMode::automatic) continue;
    if (rule.dnsMode == RuleDnsMode::china && global) continue;
    const Json& resolvers = rule.dnsMode == RuleDnsMode::china ? domesticResolvers() : foreignResolvers();
    for (const QString& value : splitRuleValues(rule.value)) {
      const QString key = rule.type == RuleType::geosite ? QStringLiteral("geosite:") + value : value;
      policy[key.toStdString()] = resolvers;
    }
  }

  Json dns = Json::object();
  dns["enable"] = true;
  dns["ipv6"] = true;
  dns["enhanced-mode"] = "fake-ip";
  dns["fake-ip-range"] = "198.18.0.1/16";
  dns["fake-ip-filter-mode"] = "blacklist";
  dns["fake-ip-filter"] = Json::array(
      {"geosite:private", "geosite:connectivity-check", "+.lan", "+.local", "localhost.ptlogin2.qq.com"});
  dns["respect-rules"] = true;
  dns["default-nameserver"] = Json::array({"223.5.5.5", "119.29.29.29"});
  dns["proxy-server-nameserver"] = domesticResolvers();
  // A stock core resolves a DIRECT name again through a resolver of these
  // pairs, after the LAN listener's refusals judged another lookup's answer: a
  // name whose answers differ would reach what was refused. While the listener
  // is on, DIRECT resolves through the resolvers (and the cache) the refusals
  // used; that narrows the gap for a stock core, it does not close it.
  if (!lanListener) {
    dns["direct-nameserver"] = defaultPair;
    dns["direct-nameserver-follow-policy"] = true;
  }
  dns["nameserver"] = defaultPair;
  dns["nameserver-policy"] = std::move(policy);
  return dns;
}

}  // namespace zelk
