#include "tests/support/xray_core_translator.h"

#include <nlohmann/json.hpp>

namespace zelk::test {

namespace {

using XrayJson = nlohmann::ordered_json;

// For messages: the tag, else the position.
std::string xrayInboundName(const XrayJson& inbound, size_t index) {
  if (auto tag = inbound.find("tag");
      tag != inbound.end() && tag->is_string() && !tag->get<std::string>().empty())
    return tag->get<std::string>();
  return "inbound-" + std::to_string(index);
}

// Xray takes a port as a number or as a text of digits.
int xrayInboundPort(const XrayJson& inbound, const std::string& name) {
  const auto port = inbound.find("port");
  long long value = -1;
  if (port != inbound.end() && port->is_number_integer()) {
    value = port->get<long long>();
  } else if (port != inbound.end() && port->is_string()) {
    const std::string text = port->get<std::string>();
    if (!text.empty() && text.size() <= 5 && text.find_first_not_of("0123456789") == std::string::npos)
      value = std::stoll(text);
  }
  if (value < 1 || value > 65535)
    throw XrayTranslationError("inbound " + name + ": port must be a number from 1 to 65535");
  return int(value);
}

XrayJson xrayAccounts(const XrayJson& settings, const std::string& name) {
  XrayJson users = XrayJson::array();
  const auto accounts = settings.find("accounts");
  if (accounts == settings.end() || accounts->is_null()) return users;
  if (!accounts->is_array()) throw XrayTranslationError("inbound " + name + ": accounts must be a list");
  for (const XrayJson& account : *accounts) {
    const auto user = account.is_object() ? account.find("user") : account.end();
    const auto pass = account.is_object() ? account.find("pass") : account.end();
    if (!account.is_object() || user == account.end() || pass == account.end() || !user->is_string() ||
        !pass->is_string())
      throw XrayTranslationError("inbound " + name + ": every account needs a text user and pass");
    users.push_back(XrayJson{{"username", *user}, {"password", *pass}});
  }
  return users;
}

std::string xraySecurity(const XrayJson& inbound) {
  const auto stream = inbound.find("streamSettings");
  if (stream == inbound.end() || !stream->is_object()) return {};
  const auto security = stream->find("security");
  return security != stream->end() && security->is_string() ? security->get<std::string>() : std::string();
}

}  // namespace

std::string translateXrayConfig(std::string_view xrayDocument, const XrayTranslationOptions& options) {
  XrayJson document;
  try {
    document = XrayJson::parse(xrayDocument.begin(), xrayDocument.end());
  } catch (const std::exception& error) {
    throw XrayTranslationError(std::string("Xray configuration is not valid JSON: ") + error.what());
  }
  if (!document.is_object()) throw XrayTranslationError("Xray configuration is not a JSON object");
  XrayJson listeners = XrayJson::array();
  if (const auto inbounds = document.find("inbounds"); inbounds != document.end() && !inbounds->is_null()) {
    if (!inbounds->is_array()) throw XrayTranslationError("Xray configuration: inbounds must be a list");
    for (size_t index = 0; index < inbounds->size(); ++index) {
      const XrayJson& inbound = (*inbounds)[index];
      if (!inbound.is_object())
        throw XrayTranslationError("inbound " + std::to_string(index) + ": not an object");
      const auto protocol = inbound.find("protocol");
      const std::string kind =
          protocol != inbound.end() && protocol->is_string() ? protocol->get<std::string>() : "";
      const std::string security = xraySecurity(inbound);
      if ((kind != "socks" && kind != "http") || (!security.empty() && security != "none")) continue;
      const std::string name = xrayInboundName(inbound, index);
      const auto found = inbound.find("settings");
      const XrayJson settings = found != inbound.end() && found->is_object() ? *found : XrayJson::object();
      XrayJson listener = XrayJson::object();
      // Named by kind and port, not by tag: a deployment tags an inbound with
      // its first link's UUID, which is that link's password, and the name
      // is in every log line of the listener.
      const int port = xrayInboundPort(inbound, name);
      listener["name"] = kind + "-" + std::to_string(port);
      listener["type"] = kind;
      listener["listen"] = options.listenAddress;
      listener["port"] = port;
      // An empty list: no authentication. Xray's socks inbound checks its
      // accounts only with auth "password" (its default is "noauth"); its
      // http inbound checks them whenever there are any.
      const auto auth = settings.find("auth");
      const bool checked = kind == "http" || (auth != settings.end() && *auth == "password");
      listener["users"] = checked ? xrayAccounts(settings, name) : XrayJson::array();
      if (kind == "socks" && checked && listener["users"].empty())
        throw XrayTranslationError("inbound " + name + ": password authentication without accounts");
      if (kind == "socks") {
        const auto udp = settings.find("udp");
        listener["udp"] = udp != settings.end() && udp->is_boolean() && udp->get<bool>();
      }
      listeners.push_back(std::move(listener));
    }
  }
  XrayJson core = XrayJson::object();
  core["mode"] = "rule";
  core["log-level"] = "info";
  core["listeners"] = std::move(listeners);
  core["proxies"] = XrayJson::array();
  if (!options.egressHost.empty()) {
    core["proxies"].push_back(XrayJson{{"name", "egress"},
                                       {"type", "socks5"},
                                       {"server", options.egressHost},
                                       {"port", options.egressPort}});
    core["rules"] = XrayJson::array({"MATCH,egress"});
  } else {
    core["rules"] = XrayJson::array({"MATCH,DIRECT"});
  }
  return core.dump(2);
}

}  // namespace zelk::test
