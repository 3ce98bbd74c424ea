#include "features/nodes/services/proxy_link_parser/proxy_link_parser.h"

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "core/text/base64_codec.h"
#include "core/text/format_error.h"
#include "core/text/json_depth.h"
#include "core/text/uri_reader.h"
#include "core/text/utf8_text.h"
#include "features/nodes/models/json_values.h"
#include "features/nodes/models/node_parameter_schema.h"

namespace zelk {
namespace {

// PEM text of a private key and nothing else: it opens with its header line
// ("-----BEGIN <label>PRIVATE KEY-----") and ends with the footer of the same
// label, a final line break aside, as an SSH key file holds it.
bool isPrivateKeyText(const std::string& text) {
  constexpr std::string_view kBegin = "-----BEGIN ";
  constexpr std::string_view kDashes = "-----";
  const std::string_view value(text);
  if (value.substr(0, kBegin.size()) != kBegin) return false;
  const auto headerEnd = value.find(kDashes, kBegin.size());
  if (headerEnd == std::string_view::npos) return false;
  const std::string_view label = value.substr(kBegin.size(), headerEnd - kBegin.size());
  constexpr std::string_view kKind = "PRIVATE KEY";
  if (label.size() < kKind.size() || label.substr(label.size() - kKind.size()) != kKind ||
      label.find_first_of("\r\n") != std::string_view::npos)
    return false;
  std::string_view rest = value.substr(headerEnd + kDashes.size());
  while (!rest.empty() && (rest.back() == '\n' || rest.back() == '\r')) rest.remove_suffix(1);
  const std::string footer = "-----END " + std::string(label) + "-----";
  return rest.size() > footer.size() && rest.substr(rest.size() - footer.size()) == footer;
}

using ojson = nlohmann::ordered_json;
using json = nlohmann::json;
using OptText = std::optional<std::string>;

enum class Scheme {
  http, https, vless, vmess, trojan, ss, ssr, socks, hysteria2, tuic, snell, anytls, mieru, sudoku, masque,
  trusttunnel, ssh, wireguard
};

struct SchemeInfo {
  std::string_view prefix;
  Scheme scheme;
  const char* type;
  int defaultPort;
};

// Tested in this order against the trimmed link; prefixes are case-sensitive.
constexpr SchemeInfo kSchemes[] = {
    {"http://", Scheme::http, "http", 80},
    {"https://", Scheme::https, "http", 443},
    {"vless://", Scheme::vless, "vless", 443},
    {"vmess://", Scheme::vmess, "vmess", 0},
    {"trojan://", Scheme::trojan, "trojan", 443},
    {"ss://", Scheme::ss, "ss", 443},
    {"ssr://", Scheme::ssr, "ssr", 443},
    {"socks://", Scheme::socks, "socks5", 1080},
    {"socks5://", Scheme::socks, "socks5", 1080},
    {"hysteria2://", Scheme::hysteria2, "hysteria2", 443},
    {"hy2://", Scheme::hysteria2, "hysteria2", 443},
    {"tuic://", Scheme::tuic, "tuic", 443},
    {"snell://", Scheme::snell, "snell", 8000},
    {"anytls://", Scheme::anytls, "anytls", 443},
    {"mieru://", Scheme::mieru, "mieru", 2999},
    {"sudoku://", Scheme::sudoku, "sudoku", 443},
    {"masque://", Scheme::masque, "masque", 443},
    {"trusttunnel://", Scheme::trusttunnel, "trusttunnel", 443},
    {"ssh://", Scheme::ssh, "ssh", 22},
    {"wireguard://", Scheme::wireguard, "wireguard", 51820},
    {"wg://", Scheme::wireguard, "wireguard", 51820},
};

OptText tryDecode(std::string_view text) { return base64::decodeLinkText(text); }

bool truthy(const OptText& v) {
  if (!v) return false;
  const std::string t = text::toLower(text::trim(*v));
  return t == "1" || t == "true" || t == "yes" || t == "on";
}

bool falsey(const OptText& v) {
  if (!v) return false;
  const std::string t = text::toLower(text::trim(*v));
  return t == "0" || t == "false" || t == "no" || t == "off";
}

json splitList(std::string_view value) {
  json list = json::array();
  for (std::string_view piece : text::split(value, ',')) {
    const std::string_view t = text::trim(piece);
    if (!t.empty()) list.push_back(std::string(t));
  }
  return list;
}

std::string keyText(std::string_view value) {
  std::string out(text::trim(value));
  for (char& c : out)
    if (c == ' ') c = '+';
  return out;
}

std::string network(std::string_view value) {
  const std::string t = text::toLower(value);
  if (t == "splithttp") return "xhttp";
  if (t == "raw" || t.empty()) return "tcp";
  if (t == "httpupgrade" || t == "http-upgrade") return "httpupgrade";
  return t;
}

// The link's options: texts for query links, any JSON for vmess.
class Options {
 public:
  explicit Options(const json& object) : m_object(object) {}

  // The option as text; null members count as absent.
  OptText get(const char* name) const {
    const auto it = m_object.find(name);
    if (it == m_object.end() || it->is_null()) return std::nullopt;
    if (it->is_string()) return it->get<std::string>();
    return jsonvalue::textOf(ojson(*it));
  }
  bool has(const char* name) const { return get(name).has_value(); }
  // `_first`: the first option present and not empty.
  OptText first(std::initializer_list<const char*> names) const {
    for (const char* name : names) {
      OptText v = get(name);
      if (v && !v->empty()) return v;
    }
    return std::nullopt;
  }
  // The option, or when it is absent the other one.
  OptText orElse(const char* name, const char* fallback) const {
    OptText v = get(name);
    return v ? v : get(fallback);
  }
  std::string textOr(const char* name, std::string fallback = {}) const {
    OptText v = get(name);
    return v ? *v : fallback;
  }
  const json& object() const { return m_object; }

 private:
  const json& m_object;
};

class EntryWriter {
 public:
  EntryWriter(ojson& entry, const Options& options) : e(entry), o(options) {}

  void set(const char* key, ojson value) { e[key] = std::move(value); }
  void put(const char* key, const OptText& value) {
    if (value && !text::isBlank(*value)) e[key] = text::trimmed(*value);
  }
  void csv(const char* key, const OptText& value) {
    if (value && !text::isBlank(*value)) e[key] = ojson(splitList(*value));
  }
  void flag(const char* key, const OptText& value) {
    if (truthy(value)) e[key] = true;
  }
  void ints(std::initializer_list<const char*> keys) {
    for (const char* key : keys) {
      const OptText v = o.get(key);
      if (!v) continue;
      if (const auto n = text::parseInteger(*v)) e[key] = *n;
    }
  }
  void tlsOptions() {
    put("sni", o.get("sni"));
    put("client-fingerprint", o.orElse("fp", "client-fingerprint"));
    csv("alpn", o.get("alpn"));
    flag("skip-cert-verify", o.first({"allowInsecure", "allow_insecure", "insecure", "skip-cert-verify"}));
  }

  void transport(const std::string& net) {
    const std::string path = o.textOr("path");
    const std::string host = o.textOr("host");
    const std::string pathOrRoot = path.empty() ? "/" : path;
    if (net == "ws") {
      ojson opts = ojson::object();
      opts["path"] = pathOrRoot;
      if (!host.empty()) opts["headers"] = ojson{{"Host", host}};
      e["ws-opts"] = std::move(opts);
    } else if (net == "grpc") {
      e["grpc-opts"] = ojson{{"grpc-service-name", o.get("serviceName").value_or(o.textOr("service-name"))}};
    } else if (net == "http") {
      ojson opts = ojson::object();
      opts["path"] = ojson::array({pathOrRoot});
      if (!host.empty()) opts["headers"] = ojson{{"Host", ojson::array({host})}};
      e["http-opts"] = std::move(opts);
    } else if (net == "h2") {
      ojson opts = ojson::object();
      opts["path"] = pathOrRoot;
      const std::string h = o.has("host") ? host : o.textOr("sni");
      if (!h.empty()) opts["host"] = ojson::array({h});
      e["h2-opts"] = std::move(opts);
    } else if (net == "xhttp") {
      ojson opts = ojson::object();
      opts["path"] = pathOrRoot;
      const std::string h = o.has("host") ? host : o.textOr("sni");
      if (!h.empty()) opts["host"] = h;
      const std::string mode = o.textOr("mode");
      if (!mode.empty()) opts["mode"] = mode;
      e["xhttp-opts"] = std::move(opts);
    } else if (net == "httpupgrade") {
      ojson opts = ojson::object();
      opts["path"] = pathOrRoot;
      if (!host.empty()) opts["host"] = host;
      e["http-upgrade-opts"] = std::move(opts);
    }
  }

  ojson& e;
  const Options& o;
};

// The userinfo split at its first ":".
struct UserInfo {
  std::string_view raw;
  std::string_view first;
  std::string_view rest;
  bool hasRest = false;

  explicit UserInfo(std::string_view info) : raw(info) {
    const std::size_t colon = info.find(':');
    first = info.substr(0, colon);
    if (colon != std::string_view::npos) {
      rest = info.substr(colon + 1);
      hasRest = true;
    }
  }
};

std::string decoded(std::string_view text) { return text::percentDecode(text); }

ojson startEntry(std::string_view name, const char* type, std::string server, std::int64_t port) {
  if (server.size() >= 1 && server.front() == '[') server.erase(0, 1);
  if (server.size() >= 1 && server.back() == ']') server.pop_back();
  ojson e = ojson::object();
  e["name"] = std::string(name);
  e["type"] = type;
  e["server"] = std::move(server);
  e["port"] = port;
  return e;
}

json queryOptions(std::string_view query) {
  json options = json::object();
  for (auto& [name, value] : UriReader::formPairs(query)) options[name] = std::move(value);
  return options;
}

ojson readVmess(std::string_view name, const Options& o) {
  const std::string server = o.textOr("add");
  const std::string uuid = o.textOr("id");
  const std::int64_t port = text::parseInteger(o.textOr("port")).value_or(0);
  // A port beyond 65535 names no endpoint either.
  if (server.empty() || uuid.empty() || port <= 0 || port > 65535)
    throw FormatError("VMess 链接缺少 uuid、服务器或端口");
  const std::string net = network(o.textOr("net"));
  ojson e = startEntry(name, "vmess", server, port);
  EntryWriter w(e, o);
  w.set("uuid", uuid);
  w.set("alterId", text::parseInteger(o.textOr("aid")).value_or(0));
  const std::string cipher = o.textOr("scy");
  w.set("cipher", cipher.empty() ? "auto" : cipher);
  w.set("udp", true);
  w.set("tls", o.get("tls") == OptText("tls"));
  w.set("network", net);
  w.put("servername", o.get("sni"));
  w.put("client-fingerprint", o.get("fp"));
  w.put("packet-encoding", o.orElse("packet-encoding", "packet_encoding"));
  // The transport reads "serviceName" from the payload's "path".
  json transportOptions = json::object();
  transportOptions["path"] = o.textOr("path");
  transportOptions["host"] = o.textOr("host");
  transportOptions["serviceName"] = o.textOr("path");
  const Options t(transportOptions);
  EntryWriter(e, t).transport(net);
  return e;
}

ojson readSs(std::string_view name, std::string_view link) {
  std::string_view body = link.substr(5);
  body = body.substr(0, body.find('#'));
  body = body.substr(0, body.find('?'));
  std::string credentials;
  std::string address;
  const std::size_t at = body.rfind('@');
  if (at != std::string_view::npos) {
    const std::string_view cred = body.substr(0, at);
    credentials = tryDecode(cred).value_or(std::string(cred));
    address = std::string(body.substr(at + 1));
  } else {
    const std::string all = tryDecode(body).value_or(std::string());
    const std::size_t last = all.rfind('@');
    if (last != std::string::npos && last != 0) {
      credentials = all.substr(0, last);
      address = all.substr(last + 1);
    }
  }
  // SIP002 lets one "/" close the address before the plug-in query ("host:port/?plugin=").
  if (address.ends_with('/')) address.pop_back();
  std::string host;
  std::string portText;
  const std::size_t close = address.find(']');
  if (!address.empty() && address[0] == '[' && close != std::string::npos) {
    host = address.substr(1, close - 1);
    portText = address.substr(close + 1);
    if (const std::size_t colon = portText.find(':'); colon != std::string::npos) portText.erase(colon, 1);
  } else {
    const std::size_t colon = address.rfind(':');
    host = address.substr(0, colon);
    if (colon != std::string::npos) portText = address.substr(colon + 1);
  }
  const std::size_t colon = credentials.find(':');
  if (colon == std::string::npos || colon == 0 || host.empty()) throw FormatError("Shadowsocks 链接格式无效");
  // A port that does not read, or names no endpoint, falls back to the default.
  std::int64_t port = text::parseInteger(portText).value_or(443);
  if (port <= 0 || port > 65535) port = 443;
  ojson e = startEntry(name, "ss", host, port);
  e["cipher"] = decoded(std::string_view(credentials).substr(0, colon));
  e["password"] = decoded(std::string_view(credentials).substr(colon + 1));
  e["udp"] = true;
  return e;
}

ojson readSsr(std::string_view name, const std::string& payload, const Options& o) {
  const std::size_t q = payload.find("/?");
  const auto fields = text::split(std::string_view(payload).substr(0, q), ':');
  if (fields.size() < 6) throw FormatError("SSR 链接格式无效");
  std::int64_t port = text::parseInteger(fields[1]).value_or(443);
  if (port <= 0 || port > 65535) port = 443;
  ojson e = startEntry(name, "ssr", std::string(fields[0]), port);
  EntryWriter w(e, o);
  w.set("protocol", std::string(fields[2]));
  w.set("cipher", std::string(fields[3]));
  w.set("obfs", std::string(fields[4]));
  w.set("password", tryDecode(fields[5]).value_or(std::string(fields[5])));
  w.set("udp", true);
  const auto maybeDecoded = [](const OptText& v) -> OptText {
    if (!v) return v;
    return tryDecode(*v).value_or(*v);
  };
  w.put("obfs-param", maybeDecoded(o.get("obfsparam")));
  w.put("protocol-param", maybeDecoded(o.get("protoparam")));
  return e;
}

ojson readUriScheme(std::string_view name, const SchemeInfo& s, const UriParts& uri, const Options& o) {
  const std::int64_t port = uri.port.value_or(s.defaultPort);
  ojson e = startEntry(name, s.type, uri.host, port);
  EntryWriter w(e, o);
  const UserInfo info(uri.userInfo);
  switch (s.scheme) {
    case Scheme::http:
    case Scheme::https: {
      const std::string user = decoded(info.first);
      if (!user.empty()) w.set("username", user);
      if (info.hasRest) w.set("password", decoded(info.rest));
      w.set("tls", s.scheme == Scheme::https);
      if (s.scheme == Scheme::https) w.set("sni", o.get("sni").value_or(uri.host));
      break;
    }
    case Scheme::vless: {
      const std::string uuid = decoded(info.raw);
      if (uuid.empty()) throw FormatError("VLESS 链接缺少 uuid 或服务器地址");
      const std::string security = text::toLower(o.textOr("security"));
      const std::string net = network(o.textOr("type"));
      w.set("uuid", uuid);
      w.set("udp", true);
      w.set("tls", security == "tls" || security == "reality");
      w.set("network", net);
      const OptText encryption = o.get("encryption");
      const std::string enc = encryption ? text::trimmed(*encryption) : std::string();
      w.set("encryption", enc == "none" ? std::string() : enc);
      w.put("flow", o.get("flow"));
      w.put("servername", o.orElse("sni", "servername"));
      w.put("client-fingerprint", o.orElse("fp", "client-fingerprint"));
      if (security == "reality") {
        if (!e.contains("client-fingerprint")) w.set("client-fingerprint", "chrome");
        ojson reality = ojson::object();
        reality["public-key"] = o.get("pbk").value_or(o.textOr("public-key"));
        reality["short-id"] = o.get("sid").value_or(o.textOr("short-id"));
        w.set("reality-opts", std::move(reality));
      }
      OptText packet = o.orElse("packet-encoding", "packet_encoding");
      if ((!packet || packet->empty()) && o.get("flow") == OptText("xtls-rprx-vision")) packet = "xudp";
      w.put("packet-encoding", packet);
      w.csv("alpn", o.get("alpn"));
      w.flag("skip-cert-verify", o.first({"allowInsecure", "allow_insecure", "insecure"}));
      w.transport(net);
      break;
    }
    case Scheme::trojan: {
      const std::string password = decoded(info.raw);
      if (password.empty()) throw FormatError("Trojan 链接缺少密码或服务器地址");
      const std::string net = network(o.textOr("type"));
      w.set("password", password);
      w.set("udp", true);
      w.set("network", net);
      const std::string sni = o.textOr("sni");
      w.set("sni", sni.empty() ? uri.host : sni);
      w.put("client-fingerprint", o.get("fp"));
      w.csv("alpn", o.get("alpn"));
      w.flag("skip-cert-verify", o.first({"allowInsecure", "allow_insecure", "insecure"}));
      if (text::toLower(o.textOr("security")) == "reality") {
        ojson reality = ojson::object();
        reality["public-key"] = o.textOr("pbk");
        reality["short-id"] = o.textOr("sid");
        w.set("reality-opts", std::move(reality));
      }
      w.transport(net);
      break;
    }
    case Scheme::socks: {
      w.set("udp", true);
      if (!info.raw.empty()) {
        const std::string plain = tryDecode(info.raw).value_or(std::string(info.raw));
        const std::size_t colon = plain.find(':');
        if (colon != std::string::npos && colon != 0) {
          w.set("username", decoded(std::string_view(plain).substr(0, colon)));
          w.set("password", decoded(std::string_view(plain).substr(colon + 1)));
        }
      }
      break;
    }
    case Scheme::hysteria2: {
      w.set("password", decoded(info.raw));
      w.set("udp", true);
      const std::string sni = o.textOr("sni");
      w.set("sni", sni.empty() ? uri.host : sni);
      w.tlsOptions();
      for (const char* key : {"up", "down", "ports", "hop-interval", "obfs"}) {
        std::string alias(key);
        for (char& c : alias)
          if (c == '-') c = '_';
        OptText v = o.get(key);
        if (!v) v = o.get(alias.c_str());
        if (v && !text::isBlank(*v)) w.set(key, text::trimmed(*v));
      }
      w.put("obfs-password", o.orElse("obfs-password", "obfs_password"));
      break;
    }
    case Scheme::tuic: {
      w.set("uuid", decoded(info.first));
      w.set("password", info.hasRest ? decoded(info.rest) : std::string());
      w.set("udp", true);
      w.put("sni", o.get("sni"));
      w.csv("alpn", o.get("alpn"));
      w.put("congestion-controller", o.orElse("congestion-controller", "congestion_control"));
      w.put("udp-relay-mode", o.orElse("udp-relay-mode", "udp_relay_mode"));
      w.flag("reduce-rtt", o.orElse("reduce-rtt", "reduce_rtt"));
      w.flag("skip-cert-verify", o.orElse("allow_insecure", "insecure"));
      break;
    }
    case Scheme::snell: {
      const std::int64_t version = text::parseInteger(o.textOr("version")).value_or(4);
      w.set("psk", decoded(info.raw));
      w.set("version", version);
      w.set("udp", version >= 3);
      const std::string obfs = o.textOr("obfs");
      if (!obfs.empty()) {
        ojson opts = ojson::object();
        opts["mode"] = obfs;
        const std::string host = o.textOr("obfs-host");
        if (!host.empty()) opts["host"] = host;
        w.set("obfs-opts", std::move(opts));
      }
      break;
    }
    case Scheme::anytls:
      w.set("password", decoded(info.raw));
      w.set("udp", true);
      w.tlsOptions();
      w.ints({"idle-session-check-interval", "idle-session-timeout", "min-idle-session"});
      break;
    case Scheme::mieru:
      w.set("transport", text::toUpper(o.textOr("transport", "tcp")));
      w.set("username", decoded(info.first));
      w.set("password", info.hasRest ? decoded(info.rest) : std::string());
      w.set("udp", truthy(o.get("udp")));
      w.put("port-range", o.get("port-range"));
      w.put("multiplexing", o.get("multiplexing"));
      w.put("traffic-pattern", o.get("traffic-pattern"));
      break;
    case Scheme::sudoku:
      w.set("key", decoded(info.raw));
      w.set("aead-method", o.textOr("aead-method", "chacha20-poly1305"));
      w.ints({"padding-min", "padding-max"});
      w.put("table-type", o.get("table-type"));
      w.put("custom-table", o.get("custom-table"));
      w.csv("custom-tables", o.get("custom-tables"));
      w.flag("enable-pure-downlink", o.get("enable-pure-downlink"));
      break;
    case Scheme::masque: {
      OptText privateKey = o.first({"private-key", "private_key"});
      if (!privateKey) privateKey = decoded(info.first);
      OptText publicKey = o.first({"public-key", "public_key", "pbk"});
      if (!publicKey) publicKey = info.hasRest ? decoded(info.rest) : std::string();
      w.set("private-key", keyText(*privateKey));
      w.set("public-key", keyText(*publicKey));
      w.set("udp", !falsey(o.get("udp")));
      w.put("ip", o.get("ip"));
      w.put("ipv6", o.get("ipv6"));
      w.ints({"mtu"});
      w.flag("remote-dns-resolve", o.get("remote-dns-resolve"));
      w.csv("dns", o.get("dns"));
      break;
    }
    case Scheme::trusttunnel:
      w.set("username", decoded(info.first));
      w.set("password", info.hasRest ? decoded(info.rest) : std::string());
      w.set("health-check", !falsey(o.get("health-check")));
      w.set("udp", !falsey(o.get("udp")));
      w.tlsOptions();
      w.flag("quic", o.get("quic"));
      w.put("congestion-controller", o.orElse("congestion-controller", "congestion_control"));
      w.ints({"max-connections", "min-streams", "max-streams"});
      break;
    case Scheme::ssh: {
      const std::string user = decoded(info.first);
      w.set("username", !user.empty() ? user : o.get("username").value_or(o.textOr("user")));
      w.put("password", info.hasRest ? OptText(decoded(info.rest)) : o.get("password"));
      w.put("private-key", o.first({"private-key", "private_key", "key"}));
      w.put("private-key-passphrase", o.first({"private-key-passphrase", "private_key_passphrase", "passphrase"}));
      w.csv("host-key", o.get("host-key"));
      w.csv("host-key-algorithms", o.get("host-key-algorithms"));
      break;
    }
    case Scheme::wireguard: {
      const OptText privateKey = o.first({"private-key", "private_key"});
      w.set("private-key", keyText(privateKey ? *privateKey : decoded(info.raw)));
      w.set("public-key", keyText(o.first({"public-key", "public_key", "pbk"}).value_or(std::string())));
      w.set("ip", o.get("ip").value_or(o.textOr("address")));
      w.set("allowed-ips", splitList(o.get("allowed-ips").value_or("0.0.0.0/0")));
      w.set("udp", !falsey(o.get("udp")));
      w.put("ipv6", o.get("ipv6"));
      w.put("pre-shared-key", o.first({"pre-shared-key", "pre_shared_key", "psk"}));
      w.ints({"persistent-keepalive", "mtu"});
      w.flag("remote-dns-resolve", o.get("remote-dns-resolve"));
      w.csv("dns", o.get("dns"));
      break;
    }
    case Scheme::vmess:
    case Scheme::ss:
    case Scheme::ssr:
      break;
  }
  return e;
}

// Step 3: the certificate pin, checked before the scheme is read.
OptText certificatePin(const Options& o) {
  const std::string raw = o.get("pinSHA256").value_or(o.textOr("pcs"));
  if (raw.empty()) return std::nullopt;
  std::string pin;
  for (char c : raw)
    if (c != ':') pin.push_back(c);
  pin = text::toLower(pin);
  bool ok = pin.size() == 64;
  for (char c : pin)
    ok = ok && ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
  if (!ok) throw FormatError("证书指纹必须是 SHA-256 / Invalid certificate SHA-256 fingerprint");
  return pin;
}

}  // namespace

ojson ProxyLinkParser::parse(const Node& node) {
  const QByteArray name = node.name.toUtf8();
  const QByteArray link = node.link.toUtf8();
  return parse(std::string_view(name.constData(), static_cast<std::size_t>(name.size())),
               std::string_view(link.constData(), static_cast<std::size_t>(link.size())));
}

ojson ProxyLinkParser::parse(std::string_view name, std::string_view rawLink) {
  const std::string_view link = text::trim(rawLink);
  if (link.empty()) throw FormatError("节点 " + std::string(name) + " 缺少分享链接");
  const SchemeInfo* scheme = nullptr;
  for (const SchemeInfo& s : kSchemes) {
    if (link.substr(0, s.prefix.size()) == s.prefix) {
      scheme = &s;
      break;
    }
  }
  if (!scheme) throw FormatError("不支持的节点协议: " + std::string(link.substr(0, link.find(':'))));

  json options = json::object();
  std::string ssrPayload;
  std::optional<UriParts> uri;
  const std::string_view afterPrefix = link.substr(scheme->prefix.size());
  if (scheme->scheme == Scheme::vmess) {
    const std::string_view payload = afterPrefix.substr(0, afterPrefix.find('#'));
    std::string error;
    const auto bytes = base64::decodeLinkText(payload, &error);
    if (!bytes) throw FormatError(error);
    // vmess payloads nest a few levels at most; deeper text is refused up front.
    text::checkJsonDepth(*bytes);
    try {
      options = json::parse(*bytes);
    } catch (const json::exception& error) {
      throw FormatError(error.what());
    }
    if (!options.is_object()) throw FormatError("VMess 链接不是有效 JSON");
  } else if (scheme->scheme == Scheme::ssr) {
    ssrPayload = tryDecode(afterPrefix.substr(0, afterPrefix.find('#'))).value_or(std::string());
    const std::size_t q = ssrPayload.find("/?");
    if (q != std::string::npos) options = queryOptions(std::string_view(ssrPayload).substr(q + 2));
  } else if (scheme->scheme == Scheme::ss) {
    // ss is split by hand (its legacy bodies are no URI and a port that does
    // not read still gives a link); its options are the form data after "?".
    const std::string_view beforeTag = afterPrefix.substr(0, afterPrefix.find('#'));
    if (const std::size_t q = beforeTag.find('?'); q != std::string_view::npos)
      options = queryOptions(beforeTag.substr(q + 1));
  } else {
    uri = UriReader::read(link);
    if (uri->hasQuery) options = queryOptions(uri->query);
  }
  const Options o(options);
  const OptText pin = certificatePin(o);

  ojson entry;
  switch (scheme->scheme) {
    case Scheme::vmess:
      entry = readVmess(name, o);
      break;
    case Scheme::ss:
      entry = readSs(name, link);
      break;
    case Scheme::ssr:
      entry = readSsr(name, ssrPayload, o);
      break;
    default:
      if (uri->host.empty()) throw FormatError("节点链接格式无效");
      entry = readUriScheme(name, *scheme, *uri, o);
      break;
  }

  NodeParameterSchema::applyLinkOptions(entry, options);
  // An SSH key from a link is taken as key text only: a core may read any
  // other value as a file path, and a link must never make it sign in with
  // one of the user's own keys.
  if (scheme->scheme == Scheme::ssh) {
    const auto key = entry.find("private-key");
    if (key != entry.end() && !(key->is_string() && isPrivateKeyText(key->get<std::string>())))
      entry.erase(key);
  }
  if (pin) {
    entry["fingerprint"] = *pin;
    entry.erase("skip-cert-verify");
  }
  return entry;
}

}  // namespace zelk
