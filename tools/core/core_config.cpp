#include "tools/core/core_config.h"

#include <functional>
#include <set>

namespace zelk::standin {

namespace {

using Json = nlohmann::ordered_json;

const std::set<std::string>& reservedNames() {
  static const std::set<std::string> names = {"DIRECT", "REJECT",     "REJECT-DROP",
                                              "PASS",   "COMPATIBLE", "GLOBAL"};
  return names;
}

// Types this core knows. Only socks5 and plain http dial; the others are
// accepted so that a document with them still runs.
const std::set<std::string>& knownProxyTypes() {
  static const std::set<std::string> types = {"socks5",      "http",   "ss",        "ssr",       "vmess",
                                              "vless",       "trojan", "hysteria",  "hysteria2", "tuic",
                                              "snell",       "anytls", "mieru",     "sudoku",    "masque",
                                              "trusttunnel", "ssh",    "wireguard", "direct",    "dns"};
  return types;
}

std::string str(const Json& obj, const char* key, const std::string& fallback = {}) {
  const auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return fallback;
  if (it->is_string()) return it->get<std::string>();
  if (it->is_number_integer()) return std::to_string(it->get<long long>());
  if (it->is_boolean()) return it->get<bool>() ? "true" : "false";
  return fallback;
}

bool boolean(const Json& obj, const char* key, bool fallback = false) {
  const auto it = obj.find(key);
  if (it == obj.end()) return fallback;
  if (it->is_boolean()) return it->get<bool>();
  if (it->is_string()) return it->get<std::string>() == "true";
  if (it->is_number()) return it->get<double>() != 0;
  return fallback;
}

// Integers may come as numbers or digit strings, as YAML would give them.
std::optional<long long> integer(const Json& obj, const char* key) {
  const auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::nullopt;
  if (it->is_number_integer()) return it->get<long long>();
  if (it->is_number_float()) return static_cast<long long>(it->get<double>());
  if (it->is_string()) {
    const std::string s = it->get<std::string>();
    if (s.empty() || s.size() > 12) return std::nullopt;
    for (char c : s) {
      if (c < '0' || c > '9') return std::nullopt;
    }
    return std::stoll(s);
  }
  return std::nullopt;
}

std::vector<std::string> stringList(const Json& obj, const char* key) {
  std::vector<std::string> out;
  const auto it = obj.find(key);
  if (it == obj.end() || !it->is_array()) return out;
  for (const auto& v : *it) {
    if (v.is_string()) out.push_back(v.get<std::string>());
  }
  return out;
}

std::optional<Credentials> splitCredentials(const std::string& text) {
  const auto colon = text.find(':');
  if (colon == std::string::npos) return std::nullopt;
  return Credentials{text.substr(0, colon), text.substr(colon + 1)};
}

}  // namespace

bool isBuiltinOutbound(const std::string& name) { return reservedNames().count(name) > 0; }

bool ProxyDef::canDial() const { return type == "socks5" || (type == "http" && !tls); }

const ProxyDef* CoreConfig::proxy(const std::string& name) const {
  for (const auto& p : proxies) {
    if (p.name == name) return &p;
  }
  return nullptr;
}

const GroupDef* CoreConfig::group(const std::string& name) const {
  for (const auto& g : groups) {
    if (g.name == name) return &g;
  }
  return nullptr;
}

bool CoreConfig::hasOutbound(const std::string& name) const {
  return name == "DIRECT" || name == "REJECT" || name == "REJECT-DROP" || proxy(name) || group(name);
}

std::string CoreConfig::listenHost() const {
  // Without allow-lan the real core keeps its inbound on loopback whatever bind-address says.
  if (!allowLan) return "127.0.0.1";
  return bindAddress.empty() || bindAddress == "*" ? "0.0.0.0" : bindAddress;
}

std::shared_ptr<const CoreConfig> CoreConfig::parse(const QByteArray& text, const Knobs& knobs) {
  Json doc;
  if (text.trimmed().isEmpty()) {
    doc = Json::object();
  } else {
    try {
      doc = Json::parse(text.constData(), text.constData() + text.size());
    } catch (const std::exception& e) {
      throw ConfigError(std::string("yaml: ") + e.what());
    }
  }
  if (!doc.is_object()) throw ConfigError("yaml: the document is not a mapping");

  auto cfg = std::make_shared<CoreConfig>();
  if (auto p = integer(doc, "mixed-port")) {
    if (*p < 0 || *p > 65535) throw ConfigError("invalid mixed-port " + std::to_string(*p));
    cfg->mixedPort = static_cast<int>(*p);
  }
  cfg->allowLan = boolean(doc, "allow-lan");
  cfg->bindAddress = str(doc, "bind-address", "*");
  cfg->mode = str(doc, "mode", "rule");
  cfg->logLevel = str(doc, "log-level", "info");
  cfg->ipv6 = boolean(doc, "ipv6", true);
  cfg->externalController = str(doc, "external-controller");
  cfg->secret = str(doc, "secret");
  if (auto it = doc.find("tun"); it != doc.end() && it->is_object()) {
    cfg->tun = *it;
    cfg->tunEnabled = boolean(*it, "enable");
  }
  for (const std::string& a : stringList(doc, "authentication")) {
    if (auto c = splitCredentials(a)) cfg->authentication.push_back(*c);
  }

  std::set<std::string> names;
  if (auto it = doc.find("proxies"); it != doc.end() && it->is_array()) {
    int index = 0;
    for (const Json& p : *it) {
      const std::string where = "proxy " + std::to_string(index);
      if (!p.is_object()) throw ConfigError(where + ": not a mapping");
      ProxyDef d;
      d.name = str(p, "name");
      d.type = str(p, "type");
      if (d.name.empty()) throw ConfigError(where + ": missing name");
      if (d.type.empty()) throw ConfigError(where + ": missing type");
      if (!knownProxyTypes().count(d.type)) throw ConfigError(where + ": unsupport proxy type: " + d.type);
      d.server = str(p, "server");
      if (d.server.empty()) throw ConfigError(where + ": missing server");
      const auto port = integer(p, "port");
      if (!port) throw ConfigError(where + ": missing port");
      if (*port < 1 || *port > 65535) throw ConfigError(where + ": invalid port " + std::to_string(*port));
      d.port = static_cast<uint16_t>(*port);
      d.username = str(p, "username");
      d.password = str(p, "password");
      d.tls = boolean(p, "tls");
      d.udp = boolean(p, "udp");
      d.dialerProxy = str(p, "dialer-proxy");
      if (reservedNames().count(d.name))
        throw ConfigError(where + ": proxy name [" + d.name + "] is reserved");
      if (!names.insert(d.name).second)
        throw ConfigError(where + ": proxy [" + d.name + "] is the duplicate name");
      if (knobs.fatalOnFailInvalid && d.server == "fail.invalid")
        throw ConfigError(where + ": " + d.name + ": dial fail.invalid: refused by test switch");
      cfg->proxies.push_back(std::move(d));
      ++index;
    }
  }

  if (auto it = doc.find("proxy-groups"); it != doc.end() && it->is_array()) {
    int index = 0;
    for (const Json& g : *it) {
      const std::string where = "proxy group[" + std::to_string(index) + "]";
      if (!g.is_object()) throw ConfigError(where + ": not a mapping");
      GroupDef d;
      d.name = str(g, "name");
      d.type = str(g, "type");
      if (d.name.empty()) throw ConfigError(where + ": missing name");
      if (d.type != "select" && d.type != "url-test" && d.type != "fallback" && d.type != "load-balance")
        throw ConfigError(where + ": " + d.name + ": unsupported group type: " + d.type);
      if (reservedNames().count(d.name))
        throw ConfigError(where + ": group name [" + d.name + "] is reserved");
      if (!names.insert(d.name).second)
        throw ConfigError(where + ": proxy [" + d.name + "] is the duplicate name");
      d.members = stringList(g, "proxies");
      if (d.members.empty()) throw ConfigError(where + ": " + d.name + ": `use` or `proxies` missing");
      d.url = str(g, "url");
      d.intervalSeconds = static_cast<int>(integer(g, "interval").value_or(0));
      d.toleranceMs = static_cast<int>(integer(g, "tolerance").value_or(0));
      d.timeoutMs = static_cast<int>(integer(g, "timeout").value_or(5000));
      d.lazy = boolean(g, "lazy", true);
      d.strategy = str(g, "strategy");
      cfg->groups.push_back(std::move(d));
      ++index;
    }
  }
  // Members must exist; group cycles would make routing loop forever.
  for (size_t i = 0; i < cfg->groups.size(); ++i) {
    for (const auto& m : cfg->groups[i].members) {
      if (!cfg->hasOutbound(m))
        throw ConfigError("proxy group[" + std::to_string(i) + "]: " + cfg->groups[i].name + ": '" + m +
                          "' not found");
    }
  }
  std::map<std::string, int> state;  // 1 visiting, 2 done
  std::function<void(const GroupDef&)> visit = [&](const GroupDef& g) {
    state[g.name] = 1;
    for (const auto& m : g.members) {
      if (const GroupDef* child = cfg->group(m)) {
        if (state[m] == 1)
          throw ConfigError("loop is detected in ProxyGroup, please check following ProxyGroups: [" + g.name +
                            " " + m + "]");
        if (state[m] == 0) visit(*child);
      }
    }
    state[g.name] = 2;
  };
  for (const auto& g : cfg->groups) {
    if (state[g.name] == 0) visit(g);
  }

  if (auto it = doc.find("listeners"); it != doc.end() && it->is_array()) {
    int index = 0;
    for (const Json& l : *it) {
      if (!l.is_object()) throw ConfigError("listener " + std::to_string(index) + ": not a mapping");
      ListenerDef d;
      d.name = str(l, "name");
      d.type = str(l, "type");
      d.listen = str(l, "listen", "0.0.0.0");
      const auto port = integer(l, "port");
      if (d.name.empty()) d.name = d.type + "-in-" + std::to_string(index);
      if (d.type != "mixed" && d.type != "http" && d.type != "socks")
        throw ConfigError("listener " + d.name + ": unsupported listener type: " + d.type);
      if (!port || *port < 1 || *port > 65535) throw ConfigError("listener " + d.name + ": invalid port");
      d.port = static_cast<uint16_t>(*port);
      d.proxy = str(l, "proxy");
      if (!d.proxy.empty() && !cfg->hasOutbound(d.proxy))
        throw ConfigError("listener " + d.name + ": proxy [" + d.proxy + "] not found");
      d.udp = boolean(l, "udp");
      if (auto u = l.find("users"); u != l.end() && u->is_array()) {
        std::vector<Credentials> users;
        for (const Json& e : *u) {
          if (e.is_object()) {
            users.push_back({str(e, "username"), str(e, "password")});
          } else if (e.is_string()) {
            if (auto c = splitCredentials(e.get<std::string>())) users.push_back(*c);
          }
        }
        d.users = users;
      }
      cfg->listeners.push_back(std::move(d));
      ++index;
    }
  }

  if (auto it = doc.find("rules"); it != doc.end() && it->is_array()) {
    int index = 0;
    for (const Json& r : *it) {
      if (!r.is_string()) throw ConfigError("rules[" + std::to_string(index) + "]: not a string");
      std::string error;
      auto rule = Rule::parseLine(r.get<std::string>(), &error);
      if (!rule)
        throw ConfigError("rules[" + std::to_string(index) + "] [" + r.get<std::string>() +
                          "] error: " + error);
      if (!cfg->hasOutbound(rule->target()))
        throw ConfigError("rules[" + std::to_string(index) + "] [" + r.get<std::string>() +
                          "] error: proxy [" + rule->target() + "] not found");
      cfg->rules.push_back(std::move(*rule));
      ++index;
    }
  }
  return cfg;
}

}  // namespace zelk::standin
