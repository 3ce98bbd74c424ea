#pragma once

#include <QByteArray>

#include <nlohmann/json.hpp>

#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "tools/core/knobs.h"
#include "tools/core/rule.h"

namespace zelk::standin {

struct Credentials {
  std::string username;
  std::string password;
  bool operator==(const Credentials&) const = default;
};

struct ProxyDef {
  std::string name;
  std::string type;  // as written: "socks5", "http", "vless", ...
  std::string server;
  uint16_t port = 0;
  std::string username;
  std::string password;
  bool tls = false;
  bool udp = false;
  std::string dialerProxy;
  bool canDial() const;  // socks5, and http without TLS
};

struct GroupDef {
  std::string name;
  std::string type;  // "select", "url-test", "fallback", "load-balance"
  std::vector<std::string> members;
  std::string url;
  int intervalSeconds = 0;
  int toleranceMs = 0;
  int timeoutMs = 5000;
  bool lazy = true;
  std::string strategy;
};

struct ListenerDef {
  std::string name;
  std::string type;  // "mixed", "http", "socks"
  std::string listen;
  uint16_t port = 0;
  std::string proxy;  // fixed outbound; empty: the rules decide
  bool udp = false;
  // nullopt: the top-level "authentication" applies; an empty list: no authentication.
  std::optional<std::vector<Credentials>> users;
};

struct ConfigError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The parts of the configuration document this core acts on.
struct CoreConfig {
  int mixedPort = 0;
  bool allowLan = false;
  std::string bindAddress = "*";
  std::vector<ListenerDef> listeners;
  std::string mode = "rule";
  std::string logLevel = "info";
  bool ipv6 = true;
  std::string externalController;
  std::string secret;
  nlohmann::ordered_json tun = nlohmann::ordered_json::object();
  bool tunEnabled = false;
  std::vector<Credentials> authentication;
  std::vector<ProxyDef> proxies;
  std::vector<GroupDef> groups;
  std::vector<Rule> rules;

  const ProxyDef* proxy(const std::string& name) const;
  const GroupDef* group(const std::string& name) const;
  bool hasOutbound(const std::string& name) const;  // proxy, group or built-in
  std::string listenHost() const;                   // where the mixed port binds

  // Throws ConfigError with the text the real core puts after "Parse config error: ".
  static std::shared_ptr<const CoreConfig> parse(const QByteArray& text, const Knobs& knobs);
};

bool isBuiltinOutbound(const std::string& name);

}  // namespace zelk::standin
