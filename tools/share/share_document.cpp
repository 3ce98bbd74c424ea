#include "tools/share/share_document.h"

#include <algorithm>

namespace zelk::share {

namespace {

using Json = nlohmann::json;

std::string documentLower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return char(std::tolower(c)); });
  return text;
}

std::vector<std::string> documentStrings(const Json& value) {
  std::vector<std::string> out;
  if (value.is_string()) out.push_back(value.get<std::string>());
  if (value.is_array()) {
    for (const Json& item : value) {
      if (item.is_string()) out.push_back(item.get<std::string>());
    }
  }
  return out;
}

std::optional<uint16_t> documentPort(const Json& value) {
  if (value.is_number_integer()) {
    const auto port = value.get<int64_t>();
    if (port >= 1 && port <= 65535) return uint16_t(port);
  }
  return std::nullopt;
}

Family documentFamily(const std::string& strategy) {
  if (strategy == "UseIPv4") return Family::V4;
  if (strategy == "UseIPv6") return Family::V6;
  return Family::Any;
}

bool documentPorts(const Json& value, std::vector<PortRange>* out) {
  std::string text;
  if (value.is_number_integer())
    text = std::to_string(value.get<int64_t>());
  else if (value.is_string())
    text = value.get<std::string>();
  else
    return false;
  size_t at = 0;
  while (at <= text.size()) {
    const size_t comma = std::min(text.find(',', at), text.size());
    const std::string item = text.substr(at, comma - at);
    const size_t dash = item.find('-');
    try {
      const int first = std::stoi(item.substr(0, dash));
      const int last = dash == std::string::npos ? first : std::stoi(item.substr(dash + 1));
      if (first < 1 || last > 65535 || first > last) return false;
      out->push_back({uint16_t(first), uint16_t(last)});
    } catch (...) {
      return false;
    }
    at = comma + 1;
  }
  return !out->empty();
}

}  // namespace

const Outbound* ShareDocument::outbound(const std::string& tag) const {
  for (const Outbound& o : outbounds) {
    if (o.tag == tag) return &o;
  }
  return nullptr;
}

std::optional<ShareDocument> parseShareDocument(const Json& document, std::string* error) {
  auto fail = [error](std::string text) {
    *error = std::move(text);
    return std::nullopt;
  };
  if (!document.is_object()) return fail("the document is not an object");
  ShareDocument out;
  if (const auto dns = document.find("dns"); dns != document.end() && dns->is_object()) {
    out.resolvers = documentStrings(dns->value("servers", Json::array()));
    out.resolverFamily = documentFamily(dns->value("queryStrategy", std::string("UseIP")));
  }
  for (const Json& item : document.value("inbounds", Json::array())) {
    if (!item.is_object() || item.value("protocol", std::string()) != "dokodemo-door")
      return fail("only dokodemo-door inbounds are served");
    Inbound inbound;
    inbound.tag = item.value("tag", std::string());
    inbound.listen = item.value("listen", std::string("127.0.0.1"));
    const auto port = documentPort(item.value("port", Json()));
    const Json settings = item.value("settings", Json::object());
    const auto targetPort = documentPort(settings.value("port", Json()));
    if (!port || !targetPort || !settings.value("address", Json()).is_string())
      return fail("inbound " + inbound.tag + " lacks a port or a target");
    if (settings.value("network", std::string("tcp")) != "tcp")
      return fail("inbound " + inbound.tag + " serves only tcp");
    inbound.port = *port;
    inbound.target = {Network::Tcp, settings["address"].get<std::string>(), *targetPort};
    out.inbounds.push_back(std::move(inbound));
  }
  for (const Json& item : document.value("outbounds", Json::array())) {
    if (!item.is_object()) return fail("an outbound is not an object");
    Outbound outbound;
    outbound.tag = item.value("tag", std::string());
    const std::string protocol = item.value("protocol", std::string());
    const Json settings = item.value("settings", Json::object());
    const Json stream = item.value("streamSettings", Json::object());
    const Json sockopt = stream.is_object() ? stream.value("sockopt", Json::object()) : Json::object();
    if (stream.is_object() && stream.contains("security")) {
      const Json& security = stream["security"];
      // Anything but a text is a security of unknown kind, never "none".
      outbound.security = security.is_string() ? security.get<std::string>() : std::string("unknown");
      if (outbound.security.empty()) outbound.security = "none";
    }
    if (sockopt.is_object()) {
      outbound.interfaceName = sockopt.value("interface", std::string());
      outbound.family = documentFamily(sockopt.value("domainStrategy", std::string("AsIs")));
    }
    if (protocol == "freedom") {
      outbound.kind = Outbound::Kind::Freedom;
      if (settings.contains("domainStrategy"))
        outbound.family = documentFamily(settings.value("domainStrategy", std::string("AsIs")));
      if (settings.contains("redirect")) {
        const auto split = standin::splitHostPort(settings.value("redirect", std::string()));
        if (!split || split->second == 0) return fail("outbound " + outbound.tag + " has a bad redirect");
        outbound.redirect = *split;
      }
    } else if (protocol == "blackhole") {
      outbound.kind = Outbound::Kind::Blackhole;
    } else if (protocol == "dns") {
      outbound.kind = Outbound::Kind::Dns;
    } else if (protocol == "vless") {
      outbound.kind = Outbound::Kind::Vless;
      const auto port = documentPort(settings.value("port", Json()));
      const auto account = parseUuid(settings.value("id", std::string()));
      if (!port || !account || !settings.value("address", Json()).is_string())
        return fail("outbound " + outbound.tag + " lacks a server or an account");
      outbound.server = settings["address"].get<std::string>();
      outbound.serverPort = *port;
      outbound.account = *account;
      if (const auto reverse = settings.find("reverse"); reverse != settings.end() && reverse->is_object())
        outbound.reverseTag = reverse->value("tag", std::string());
    } else {
      return fail("outbound " + outbound.tag + " speaks an unknown protocol");
    }
    out.outbounds.push_back(std::move(outbound));
  }
  const Json routing = document.value("routing", Json::object());
  for (const Json& item : routing.is_object() ? routing.value("rules", Json::array()) : Json::array()) {
    if (!item.is_object()) return fail("a rule is not an object");
    Rule rule;
    rule.inboundTags = documentStrings(item.value("inboundTag", Json()));
    rule.outboundTag = item.value("outboundTag", std::string());
    if (!out.outbound(rule.outboundTag)) return fail("a rule names an unknown outbound");
    if (item.contains("network")) {
      const std::string network = item.value("network", std::string());
      if (network == "tcp")
        rule.network = Network::Tcp;
      else if (network == "udp")
        rule.network = Network::Udp;
      else if (network != "tcp,udp")
        return fail("a rule has an unknown network");
    }
    if (item.contains("port") && !documentPorts(item["port"], &rule.ports))
      return fail("a rule has a bad port");
    for (const std::string& domain : documentStrings(item.value("domain", Json()))) {
      if (domain.rfind("full:", 0) != 0) return fail("only full: domains are matched");
      rule.fullDomains.push_back(documentLower(domain.substr(5)));
    }
    for (const std::string& range : documentStrings(item.value("ip", Json()))) {
      const auto cidr = standin::Cidr::parse(range);
      if (!cidr) return fail("a rule has a bad address range");
      rule.ips.push_back(*cidr);
    }
    out.rules.push_back(std::move(rule));
  }
  if (out.outbounds.empty()) return fail("the document has no outbound");
  return out;
}

std::string refusedSecurity(const ShareDocument& document, bool plainAnywhere) {
  for (const Outbound& outbound : document.outbounds) {
    if (outbound.security != "none") {
      return "outbound " + outbound.tag + " asks for security \"" + outbound.security +
             "\", which this core does not implement";
    }
    if (outbound.kind != Outbound::Kind::Vless || plainAnywhere) continue;
    // Plain VLESS carries the account in its first bytes: only a server on
    // this machine may see them. A name could resolve anywhere.
    static const standin::Cidr loopback4 = *standin::Cidr::parse("127.0.0.0/8");
    static const standin::Cidr loopback6 = *standin::Cidr::parse("::1/128");
    const auto ip = standin::IpAddress::parse(outbound.server);
    if (!ip || !(loopback4.contains(*ip) || loopback6.contains(*ip))) {
      return "outbound " + outbound.tag + " would send its account in clear to " + outbound.server;
    }
  }
  return {};
}

std::optional<standin::IpAddress> hostAddress(const std::string& host) {
  if (auto ip = standin::IpAddress::parse(host)) return ip;
  // The classic forms too (integers, octal, hex, fewer parts).
  uint8_t a4[4];
  if (standin::sys::parseClassicIpv4(host, a4))
    return standin::IpAddress::parse(std::to_string(a4[0]) + '.' + std::to_string(a4[1]) + '.' +
                                     std::to_string(a4[2]) + '.' + std::to_string(a4[3]));
  return std::nullopt;
}

RouteResult route(const ShareDocument& document, const RouteQuery& query) {
  const std::string name = documentLower(query.destination.host);
  const bool isName = !hostAddress(query.destination.host).has_value();
  for (const Rule& rule : document.rules) {
    if (!rule.inboundTags.empty() && std::find(rule.inboundTags.begin(), rule.inboundTags.end(),
                                               query.inboundTag) == rule.inboundTags.end())
      continue;
    if (rule.network && *rule.network != query.destination.network) continue;
    if (!rule.ports.empty() && std::none_of(rule.ports.begin(), rule.ports.end(), [&](const PortRange& r) {
          return query.destination.port >= r.first && query.destination.port <= r.last;
        }))
      continue;
    if (!rule.fullDomains.empty() && (!isName || std::find(rule.fullDomains.begin(), rule.fullDomains.end(),
                                                           name) == rule.fullDomains.end()))
      continue;
    if (!rule.ips.empty()) {
      if (!query.ip) return {RouteStep::NeedsAddress, {}};
      if (std::none_of(rule.ips.begin(), rule.ips.end(),
                       [&](const standin::Cidr& c) { return c.contains(*query.ip); }))
        continue;
    }
    return {RouteStep::Matched, rule.outboundTag};
  }
  return {RouteStep::Matched, {}};
}

}  // namespace zelk::share
