/*
 * Turns a server's links into an Xray configuration, reads one back, and adds or removes a single
 * link in an existing text. Building goes from links to accounts, from accounts to listeners
 * grouped by kind and port, then to sharing routes and the "zelk" metadata member. Adding builds
 * the same listener for the one link and merges its account into a matching listener, or appends
 * the whole listener when none matches. Removing filters accounts out of the matching listeners
 * and drops a listener left without any. Both edits work on a parsed copy, so an exception leaves
 * the caller's text as it was.
 */
#include "features/deployment/services/deployment_config.h"

#include <openssl/evp.h>

#include <iterator>
#include <stdexcept>
#include <vector>

#include "core/text/base64_codec.h"
#include "core/text/format_error.h"
#include "core/text/json_depth.h"
#include "features/deployment/models/deployment_errors.h"
#include "features/deployment/models/deployment_json.h"
#include "features/deployment/services/deployment_sharing_routes.h"

namespace zelk {
namespace {

using Json = nlohmann::ordered_json;
using deploymentjson::memberOf;
using deploymentjson::textOr;

const char kUnreadableConfig[] = "Unable to read the remote Xray configuration";

std::string configUtf8(const QString& text) { return text.toStdString(); }

// Port 0 on a link means the server's own port: with server port 443, a link with port 0 listens
// on 443 and one with 8443 on 8443. Grouping and matching must go through here, or the two
// spellings of one port would look different.
int configLinkPort(const DeploymentServer& server, const DeploymentLink& link) {
  return link.port == 0 ? server.port : link.port;
}

// Builds streamSettings for the kinds that terminate TLS with the certificate files on the server.
// Kinds other than hysteria2 and https get no "alpn" member.
Json configTlsStream(DeploymentProtocol kind) {
  const bool hysteria = kind == DeploymentProtocol::hysteria2;
  Json stream = Json::object();
  stream["network"] = hysteria ? "hysteria" : "tcp";
  if (hysteria) stream["hysteriaSettings"] = Json{{"version", 2}};
  stream["security"] = "tls";
  Json tls = Json::object();
  // Hysteria 2 runs over QUIC as HTTP/3, hence h3.
  if (hysteria) tls["alpn"] = Json::array({"h3"});
  if (kind == DeploymentProtocol::https) tls["alpn"] = Json::array({"http/1.1"});
  tls["certificates"] =
      Json::array({Json{{"certificateFile", kDeploymentCertificateFile}, {"keyFile", kDeploymentKeyFile}}});
  stream["tlsSettings"] = std::move(tls);
  return stream;
}

// Makes one account in the member names Xray expects for the protocol. The link's uuid doubles as
// the password in the kinds without an id; WireGuard identifies the client by its public key
// instead. The names must agree with deploymentAccountCredential and the matching in
// removeDeploymentLinkFromConfig, or an account written here could not be found again.
Json configAccount(const DeploymentServer&, const DeploymentLink& link) {
  const std::string uuid = configUtf8(link.uuid);
  switch (link.protocol) {
    case DeploymentProtocol::vless:
      return Json{{"id", uuid}, {"email", "zelk-" + uuid}, {"flow", "xtls-rprx-vision"}};
    case DeploymentProtocol::vlessTls:
    case DeploymentProtocol::vmess:
    case DeploymentProtocol::vmessTls:
      return Json{{"id", uuid}};
    case DeploymentProtocol::trojan:
      return Json{{"password", uuid}};
    case DeploymentProtocol::ss:
      return Json{{"method", "aes-128-gcm"}, {"password", uuid}};
    case DeploymentProtocol::socks5:
    case DeploymentProtocol::http:
    case DeploymentProtocol::https:
      return Json{{"user", configUtf8(link.username)}, {"pass", uuid}};
    case DeploymentProtocol::hysteria2:
      return Json{{"auth", uuid}};
    case DeploymentProtocol::wireguard:
      return Json{{"publicKey", configUtf8(link.clientPublicKey)},
                  {"allowedIPs", Json::array({configUtf8(link.clientAddress) + "/32"})}};
  }
  return Json::object();
}

// Puts all vless links of the server into one listener on the server's port; a vless link's own
// port is not consulted. The client list may be empty, since the listener is written even without
// vless links.
Json configRealityListener(const DeploymentServer& server, const std::vector<DeploymentLink>& links) {
  Json clients = Json::array();
  for (const DeploymentLink& link : links)
    if (link.protocol == DeploymentProtocol::vless) clients.push_back(configAccount(server, link));
  const std::string sni = configUtf8(server.sni);
  Json listener = Json::object();
  listener["tag"] = kDeploymentRealityTag;
  listener["listen"] = "::";
  listener["port"] = server.port;
  listener["protocol"] = "vless";
  listener["settings"] = Json{{"clients", std::move(clients)}, {"decryption", "none"}};
  Json reality = Json::object();
  reality["show"] = false;
  // Reality passes handshakes that are not its own on to this site, so the name here and in
  // serverNames has to be the same: the SNI example.com gives example.com:443.
  reality["dest"] = sni + ":443";
  reality["xver"] = 0;
  reality["serverNames"] = Json::array({sni});
  reality["privateKey"] = configUtf8(server.privateKey);
  reality["shortIds"] = Json::array({configUtf8(server.shortId)});
  listener["streamSettings"] =
      Json{{"network", "tcp"}, {"security", "reality"}, {"realitySettings", std::move(reality)}};
  listener["sniffing"] = Json{{"enabled", true}, {"destOverride", Json::array({"http", "tls", "quic"})}};
  return listener;
}

// Builds one listener for links that share kind and effective port. The group must not be empty,
// and kind, port and tag are taken from its first link.
Json configGroupListener(const DeploymentServer& server, const std::vector<const DeploymentLink*>& group) {
  const DeploymentLink& first = *group.front();
  const DeploymentProtocol kind = first.protocol;
  Json accounts = Json::array();
  for (const DeploymentLink* link : group) accounts.push_back(configAccount(server, *link));
  Json settings = Json::object();
  switch (kind) {
    case DeploymentProtocol::vlessTls:
      settings["clients"] = std::move(accounts);
      settings["decryption"] = "none";
      break;
    case DeploymentProtocol::vmess:
    case DeploymentProtocol::vmessTls:
    case DeploymentProtocol::trojan:
      settings["clients"] = std::move(accounts);
      break;
    case DeploymentProtocol::ss:
      settings["method"] = "aes-128-gcm";
      // The listener itself needs a password beside its clients, and the first link's uuid is
      // used. Removing that link later therefore has to clear this member too.
      settings["password"] = configUtf8(first.uuid);
      settings["network"] = "tcp,udp";
      settings["clients"] = std::move(accounts);
      break;
    case DeploymentProtocol::socks5:
      settings["accounts"] = std::move(accounts);
      settings["auth"] = "password";
      settings["udp"] = true;
      break;
    case DeploymentProtocol::http:
    case DeploymentProtocol::https:
      settings["accounts"] = std::move(accounts);
      break;
    case DeploymentProtocol::hysteria2:
      settings["version"] = 2;
      settings["clients"] = std::move(accounts);
      break;
    case DeploymentProtocol::wireguard: {
      // The Reality key pair serves as the WireGuard listener's own.
      const auto key = base64::decodeAny(configUtf8(server.privateKey));
      // The server stores the key as base64url, while WireGuard's secretKey is written in the
      // standard alphabet with padding. A key that cannot be decoded gives an empty text instead
      // of an exception.
      settings["secretKey"] = key ? base64::encode(*key) : std::string();
      settings["peers"] = std::move(accounts);
      settings["mtu"] = 1420;
      break;
    }
    // configInbounds sends vless links to the Reality listener, so this case just completes the
    // switch.
    case DeploymentProtocol::vless:
      break;
  }
  Json listener = Json::object();
  // The tag follows the first link's uuid and is not renamed by later edits, even when that link
  // is removed.
  listener["tag"] = "zelk-" + configUtf8(first.uuid);
  listener["listen"] = "::";
  listener["port"] = configLinkPort(server, first);
  listener["protocol"] = deploymentXrayProtocol(kind);
  listener["settings"] = std::move(settings);
  if (deploymentProtocolTls(kind)) listener["streamSettings"] = configTlsStream(kind);
  return listener;
}

// The shared Reality listener first, then one listener per (kind, port) in
// the order of each group's first link.
Json configInbounds(const DeploymentServer& server, const std::vector<DeploymentLink>& links) {
  Json inbounds = Json::array({configRealityListener(server, links)});
  // The groups hold pointers into links, which must stay unchanged until the listeners are built
  // below.
  std::vector<std::vector<const DeploymentLink*>> groups;
  for (const DeploymentLink& link : links) {
    if (link.protocol == DeploymentProtocol::vless) continue;
    // For example vmess on 8443, trojan on 443 and vmess on 8443 again give two groups: both vmess
    // links, then trojan.
    auto group = std::find_if(groups.begin(), groups.end(), [&](const auto& g) {
      return g.front()->protocol == link.protocol &&
             configLinkPort(server, *g.front()) == configLinkPort(server, link);
    });
    if (group == groups.end()) {
      groups.push_back({&link});
    } else {
      group->push_back(&link);
    }
  }
  for (const auto& group : groups) inbounds.push_back(configGroupListener(server, group));
  return inbounds;
}

void requireRealityKeys(const DeploymentServer& server) {
  if (server.privateKey.isEmpty() || server.shortId.isEmpty())
    throw deployment::DeploymentStateError("Reality keys have not been generated");
}

// The identity of a metadata link entry: its remoteId, or its uuid when that is missing or empty.
// Removal compares it with DeploymentLink::id().
std::string configLinkId(const Json& entry) {
  const std::string remoteId = textOr(memberOf(entry, "remoteId"));
  return remoteId.empty() ? textOr(memberOf(entry, "uuid")) : remoteId;
}

// Builds the document as the JSON reader's own builder does, but gives each
// object and list its final size at once: a configuration of thousands of
// accounts otherwise regrows every member list several times while it is
// read, and that allocation is most of reading it. Repeated names keep the
// first one's place and the last one's value, as the reader's builder does.
class SizedJsonBuilder : public nlohmann::json_sax<Json> {
 public:
  // Moves the finished document out, so it is good for one call after a successful parse.
  Json take() { return std::move(m_root); }

  bool null() override { return put(Json()); }
  bool boolean(bool value) override { return put(Json(value)); }
  bool number_integer(number_integer_t value) override { return put(Json(value)); }
  bool number_unsigned(number_unsigned_t value) override { return put(Json(value)); }
  bool number_float(number_float_t value, const string_t&) override { return put(Json(value)); }
  bool string(string_t& value) override { return put(Json(value)); }
  bool binary(binary_t& value) override { return put(Json::binary(value)); }
  bool start_object(std::size_t) override { return open(true); }
  bool key(string_t& name) override {
    m_key = name;
    return true;
  }
  // The members of all open objects share one stack, and this object's are those from frame.start
  // to the end. For {"a":1,"b":{"c":2}} the stack holds a and c when the inner object closes; c is
  // taken off and b is pushed in its place, so the outer object then finds a and b.
  bool end_object() override {
    Frame frame = close();
    Json object(Json::value_t::object);
    auto& members = object.get_ref<Json::object_t&>();
    members.reserve(m_members.size() - frame.start);
    for (std::size_t i = frame.start; i < m_members.size(); ++i) {
      auto& [name, value] = m_members[i];
      const auto found = members.find(name);
      // {"a":1,"b":2,"a":3} becomes {"a":3,"b":2}.
      if (found != members.end()) {
        found->second = std::move(value);
      } else {
        members.emplace_back(std::move(name), std::move(value));
      }
    }
    // The stack must shrink before place() runs, because place() pushes the finished object as a
    // member of the enclosing one.
    m_members.resize(frame.start);
    return place(std::move(frame.key), std::move(object));
  }
  bool start_array(std::size_t) override { return open(false); }
  // Works like end_object on the item stack: the items from frame.start on are moved into a list
  // of exactly that size.
  bool end_array() override {
    Frame frame = close();
    Json list(Json::value_t::array);
    auto& items = list.get_ref<Json::array_t&>();
    items.reserve(m_items.size() - frame.start);
    std::move(m_items.begin() + static_cast<std::ptrdiff_t>(frame.start), m_items.end(),
              std::back_inserter(items));
    m_items.resize(frame.start);
    return place(std::move(frame.key), std::move(list));
  }
  // Throwing ends the parse at once, so no caller has to look at the result of sax_parse;
  // decodeDeploymentConfig turns the exception into its own error.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error) override {
    throw std::runtime_error(error.what());
  }

 private:
  struct Frame {
    bool object = false;
    std::size_t start = 0;  // where its members or items begin on their stack
    std::string key;        // its own name in the enclosing object
  };

  bool open(bool object) {
    Frame frame{object, object ? m_members.size() : m_items.size(), {}};
    // The container's name has to be saved now, because the keys read inside it overwrite m_key.
    // Containers inside a list, and the root, have no name.
    if (!m_frames.empty() && m_frames.back().object) frame.key = std::move(m_key);
    m_frames.push_back(std::move(frame));
    return true;
  }
  Frame close() {
    Frame frame = std::move(m_frames.back());
    m_frames.pop_back();
    return frame;
  }
  // Inside a list m_key holds nothing meaningful, and place() ignores the name there.
  bool put(Json value) { return place(std::move(m_key), std::move(value)); }
  // Hands a finished value to whatever encloses it: the root when no container is open, otherwise
  // the member or item stack according to the innermost frame.
  bool place(std::string name, Json value) {
    if (m_frames.empty()) {
      m_root = std::move(value);
    } else if (m_frames.back().object) {
      m_members.emplace_back(std::move(name), std::move(value));
    } else {
      m_items.push_back(std::move(value));
    }
    return true;
  }

  Json m_root;
  std::string m_key;
  std::vector<Frame> m_frames;
  std::vector<std::pair<std::string, Json>> m_members;
  std::vector<Json> m_items;
};

}  // namespace

std::string deploymentJsonText(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  // Invalid UTF-8 is replaced instead of making dump throw, so comparing a port from a damaged
  // document cannot fail.
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::optional<long> deploymentPortOf(const Json& value) {
  const std::string text = deploymentJsonText(value);
  // At most nine digits keeps the sum below within a 32-bit long, as 999999999 still fits.
  if (value.is_null() || text.empty() || text.size() > 9) return std::nullopt;
  long port = 0;
  // "443" grows as 4, 44, 443. A sign, a point or an exponent ends the reading with no port.
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + (c - '0');
  }
  return port;
}

Json decodeDeploymentConfig(std::string_view text) {
  Json document;
  try {
    // The depth is checked on the raw text, before any nested value is built.
    text::checkJsonDepth(text);
    SizedJsonBuilder builder;
    Json::sax_parse(text, &builder);
    document = builder.take();
  } catch (const std::exception&) {
    throw FormatError(kUnreadableConfig);
  }
  // The editing functions iterate "inbounds" without checking it again, so a missing or
  // differently typed member has to fail here.
  if (!document.is_object() || !memberOf(document, "inbounds").is_array())
    throw FormatError(kUnreadableConfig);
  return document;
}

Json buildDeploymentDocument(const DeploymentServer& server) {
  // Needed even when no link uses vless, because configInbounds writes the Reality listener
  // regardless.
  requireRealityKeys(server);
  Json document = Json::object();
  document["log"] = Json{{"loglevel", "warning"}};
  document["inbounds"] = configInbounds(server, server.links);
  document["outbounds"] = Json::array(
      {Json{{"tag", "direct"}, {"protocol", "freedom"}}, Json{{"tag", "block"}, {"protocol", "blackhole"}}});
  synchronizeSharingRoutes(document, server.links);
  writeDeploymentMetadata(document, server, server.links);
  return document;
}

std::string buildDeploymentConfig(const DeploymentServer& server) {
  return buildDeploymentDocument(server).dump();
}

// Replaces version, tls and links in the "zelk" member and keeps whatever else an earlier object
// there contained. A "zelk" that is not an object is replaced entirely.
void writeDeploymentMetadata(Json& document, const DeploymentServer& server,
                             const std::vector<DeploymentLink>& links) {
  // The previous metadata is taken over, not copied: its link list (every
  // account of a large server) is replaced below anyway.
  Json metadata = Json::object();
  // The member's name stays in the document while its value is moved out, so the assignment at the
  // end fills the same place in the member order.
  if (const auto previous = document.find("zelk"); previous != document.end() && previous->is_object()) {
    metadata = std::move(*previous);
  }
  metadata["version"] = 1;
  metadata["tls"] = Json{{"name", configUtf8(server.certificateName())},
                         {"mode", deploymentTlsModeName(server.certificateMode())},
                         {"email", configUtf8(server.tlsEmail)},
                         {"fingerprint", configUtf8(server.tlsFingerprint)}};
  Json list = Json::array();
  list.get_ref<Json::array_t&>().reserve(links.size());
  for (const DeploymentLink& link : links) list.push_back(link.toJson());
  metadata["links"] = std::move(list);
  document["zelk"] = std::move(metadata);
}

// Maps a listener to the kind it serves by protocol name, and by stream security where one name
// covers several kinds. It decides the kind alone; whether the listener can be edited is for
// deploymentInboundSupported.
std::optional<DeploymentProtocol> deploymentInboundProtocol(const Json& listener) {
  const std::string protocol = textOr(memberOf(listener, "protocol"));
  const std::string security = textOr(memberOf(memberOf(listener, "streamSettings"), "security"));
  if (protocol == "vless") {
    if (security == "reality") return DeploymentProtocol::vless;
    if (security == "tls") return DeploymentProtocol::vlessTls;
    // A vless listener with neither reality nor tls matches no kind, so adding a link will not
    // pick it.
    return std::nullopt;
  }
  if (protocol == "vmess")
    return security == "tls" ? DeploymentProtocol::vmessTls : DeploymentProtocol::vmess;
  if (protocol == "trojan") return DeploymentProtocol::trojan;
  if (protocol == "shadowsocks") return DeploymentProtocol::ss;
  if (protocol == "socks") return DeploymentProtocol::socks5;
  if (protocol == "http") return security == "tls" ? DeploymentProtocol::https : DeploymentProtocol::http;
  if (protocol == "hysteria") return DeploymentProtocol::hysteria2;
  if (protocol == "wireguard") return DeploymentProtocol::wireguard;
  return std::nullopt;
}

// Tells whether accounts may be added to an existing listener. The protocol name is not looked at
// again, so kind should be what deploymentInboundProtocol returned for it.
bool deploymentInboundSupported(const Json& listener, DeploymentProtocol kind) {
  const Json& stream = memberOf(listener, "streamSettings");
  // A listener without a network uses Xray's default, tcp; "raw" is Xray's other name for the same
  // transport.
  const std::string network = textOr(memberOf(stream, "network"), "tcp");
  const Json& settings = memberOf(listener, "settings");
  if (kind == DeploymentProtocol::hysteria2) {
    const Json& version = memberOf(settings, "version");
    return network == "hysteria" && version.is_number() && version == 2;
  }
  if (kind == DeploymentProtocol::wireguard) return true;
  if (network != "tcp" && network != "raw") return false;
  if (deploymentProtocolTls(kind) && textOr(memberOf(stream, "security")) != "tls") return false;
  if (kind == DeploymentProtocol::ss && textOr(memberOf(settings, "method")) != "aes-128-gcm") return false;
  return true;
}

// Returns copies of the listener's accounts, so changing them does not touch the document. The
// list is looked up under the protocol's usual member, then under "users"; no usable list gives an
// empty result.
std::vector<Json> deploymentInboundAccounts(const Json& listener, DeploymentProtocol kind) {
  const Json& settings = memberOf(listener, "settings");
  const char* name = "clients";
  if (kind == DeploymentProtocol::http || kind == DeploymentProtocol::https ||
      kind == DeploymentProtocol::socks5)
    name = "accounts";
  if (kind == DeploymentProtocol::wireguard) name = "peers";
  const Json* list = &memberOf(settings, name);
  if (list->is_null()) list = &memberOf(settings, "users");
  std::vector<Json> accounts;
  if (list->is_array()) {
    // A null entry becomes an empty object, which keeps the entry count and yields an empty
    // credential.
    for (const Json& account : *list) accounts.push_back(account.is_null() ? Json::object() : account);
  } else if (kind == DeploymentProtocol::ss && memberOf(settings, "password").is_string()) {
    // A single-user Shadowsocks listener has its password directly in the settings, so the
    // settings object itself stands in as the account.
    accounts.push_back(settings);
  }
  return accounts;
}

// Reads the member that identifies an account of this kind; kinds not listed in the switch use
// "id". A missing or null member gives an empty text.
std::string deploymentAccountCredential(const Json& account, DeploymentProtocol kind) {
  const char* name = "id";
  switch (kind) {
    case DeploymentProtocol::http:
    case DeploymentProtocol::https:
    case DeploymentProtocol::socks5:
      name = "pass";
      break;
    case DeploymentProtocol::wireguard:
      name = "publicKey";
      break;
    case DeploymentProtocol::hysteria2:
      name = "auth";
      break;
    case DeploymentProtocol::ss:
    case DeploymentProtocol::trojan:
      name = "password";
      break;
    default:
      break;
  }
  const Json& value = memberOf(account, name);
  if (value.is_null()) return {};
  if (!value.is_string()) throw FormatError("Invalid account credential");
  return value.get<std::string>();
}

// Derives the public half with OpenSSL instead of trusting a stored one. The 32 raw bytes come
// back as 43 base64url characters.
QString deploymentPublicKey(const QString& privateKey) {
  const auto raw = base64::decodeAny(privateKey.toStdString());
  if (!raw || raw->size() != 32) throw FormatError("Invalid remote X25519 key");
  EVP_PKEY* key = EVP_PKEY_new_raw_private_key(
      EVP_PKEY_X25519, nullptr, reinterpret_cast<const unsigned char*>(raw->data()), raw->size());
  if (!key) throw FormatError("Invalid remote X25519 key");
  unsigned char publicKey[32];
  std::size_t size = sizeof publicKey;
  const bool ok = EVP_PKEY_get_raw_public_key(key, publicKey, &size) == 1 && size == 32;
  // Freed before the result is checked, so the failing path releases the key as well.
  EVP_PKEY_free(key);
  if (!ok) throw FormatError("Invalid remote X25519 key");
  return QString::fromStdString(base64::encodeUrlNoPad(std::string(reinterpret_cast<char*>(publicKey), 32)));
}

std::string addDeploymentLinkToConfig(std::string_view configText, const DeploymentServer& server,
                                      const DeploymentLink& link) {
  Json document = decodeDeploymentConfig(configText);
  const std::string port = std::to_string(configLinkPort(server, link));
  Json& inbounds = document["inbounds"];
  Json* found = nullptr;
  for (Json& listener : inbounds) {
    // An unrecognised listener gives an empty optional, which differs from every kind and is
    // skipped.
    if (deploymentInboundProtocol(listener) != link.protocol) continue;
    // Ports are compared as text because another tool may have written "443" where this code
    // writes 443.
    if (deploymentJsonText(memberOf(listener, "port")) != port) continue;
    // With two candidates there is no telling which one should receive the account, so nothing is
    // changed.
    if (found) throw deployment::DeploymentStateError("Multiple listeners use this protocol and port");
    found = &listener;
  }
  requireRealityKeys(server);
  const Json fresh = configInbounds(server, {link});
  // configInbounds puts the Reality listener first. A single link of another kind adds its own
  // listener after it, so that one is last.
  const Json& built = link.protocol == DeploymentProtocol::vless ? fresh.front() : fresh.back();
  if (found) {
    if (!deploymentInboundSupported(*found, link.protocol))
      throw deployment::DeploymentStateError("This listener cannot be managed by Zelk");
    Json& settings = (*found)["settings"];
    if (!settings.is_object()) settings = Json::object();
    std::string member = "clients";
    // An existing "users" list is extended under its own name; otherwise the account goes under
    // the protocol's usual member.
    if (settings.contains("users")) {
      member = "users";
    } else if (link.protocol == DeploymentProtocol::http || link.protocol == DeploymentProtocol::https ||
               link.protocol == DeploymentProtocol::socks5) {
      member = "accounts";
    } else if (link.protocol == DeploymentProtocol::wireguard) {
      member = "peers";
    }
    // The fresh listener was built from one link, so it has exactly this account.
    const Json account = deploymentInboundAccounts(built, link.protocol).front();
    const std::string credential = deploymentAccountCredential(account, link.protocol);
    const std::string user = textOr(memberOf(account, "user"));
    std::vector<Json> accounts = deploymentInboundAccounts(*found, link.protocol);
    for (const Json& existing : accounts) {
      // The user name counts as well, because two http or socks accounts may share a password.
      // Returning here leaves the metadata and routes untouched too.
      if (deploymentAccountCredential(existing, link.protocol) == credential &&
          textOr(memberOf(existing, "user")) == user)
        return std::string(configText);
    }
    // A single-user Shadowsocks listener of another tool keeps its user as the first account.
    if (link.protocol == DeploymentProtocol::ss && !settings.contains("clients") &&
        !settings.contains("users")) {
      // deploymentInboundAccounts returned the whole settings object as the account here, so it is
      // reduced to method and password before it goes into a client list.
      accounts.clear();
      if (memberOf(settings, "password").is_string())
        accounts.push_back(
            Json{{"method", memberOf(settings, "method")}, {"password", settings["password"]}});
    }
    Json list = Json::array();
    for (Json& existing : accounts) list.push_back(std::move(existing));
    list.push_back(account);
    settings[member] = std::move(list);
  } else {
    inbounds.push_back(built);
  }
  std::vector<DeploymentLink> links;
  // An entry with the same id is left out and the link appended, so adding a link again updates
  // its metadata instead of listing it twice.
  for (const DeploymentLink& existing : server.links)
    if (existing.id() != link.id()) links.push_back(existing);
  links.push_back(link);
  synchronizeSharingRoutes(document, links);
  writeDeploymentMetadata(document, server, links);
  return document.dump();
}

// Takes the link's account out of every listener that matches its protocol, port and, if known,
// tag. A link without a matching account is still dropped from the routes and the metadata.
std::string removeDeploymentLinkFromConfig(std::string_view configText, const DeploymentServer& server,
                                           const DeploymentLink& link) {
  Json document;
  try {
    text::checkJsonDepth(configText);
    document = Json::parse(configText);
  } catch (const std::exception& error) {
    throw FormatError(error.what());
  }
  if (!document.is_object() || !memberOf(document, "inbounds").is_array())
    throw FormatError(kUnreadableConfig);
  const std::string xray = deploymentXrayProtocol(link.protocol);
  const std::string port = std::to_string(configLinkPort(server, link));
  const std::string tag = configUtf8(link.inboundTag);
  const std::string uuid = configUtf8(link.uuid);
  const std::string username = configUtf8(link.username);
  const std::string clientPublicKey = configUtf8(link.clientPublicKey);
  const bool userAccounts = xray == "http" || xray == "socks";
  Json kept = Json::array();
  for (Json& listener : document["inbounds"]) {
    // The Xray protocol name is compared, not the kind, so vless with Reality and vless with TLS
    // are told apart by port and tag. An empty tag on the link matches any tag.
    if (textOr(memberOf(listener, "protocol")) != xray ||
        (!tag.empty() && textOr(memberOf(listener, "tag")) != tag) ||
        deploymentJsonText(memberOf(listener, "port")) != port) {
      kept.push_back(std::move(listener));
      continue;
    }
    Json& settings = listener["settings"];
    if (xray == "shadowsocks" && settings.is_object() && !settings.contains("clients") &&
        !settings.contains("users")) {
      // A single-user listener exists for that one password, so revoking it removes the listener
      // as a whole.
      if (textOr(memberOf(settings, "password")) != uuid) kept.push_back(std::move(listener));
      continue;
    }
    if (!settings.is_object()) throw FormatError("Unsupported listener settings");
    std::string member = userAccounts ? "accounts" : xray == "wireguard" ? "peers" : "clients";
    if (!userAccounts && xray != "wireguard" && !settings.contains("clients")) member = "users";
    // Works on a copy, so a listener that does not contain the account is kept with its list
    // unchanged.
    Json accounts = memberOf(settings, member.c_str());
    // An http or socks listener without any accounts lets everyone in.
    if (userAccounts && accounts.is_null()) accounts = Json::array();
    if (!accounts.is_array()) throw FormatError("Unsupported listener settings");
    // Uses the same identifying members that configAccount writes; http and socks need both user
    // and password to match.
    const auto belongs = [&](const Json& account) {
      const auto text = [&](const char* key) { return textOr(memberOf(account, key)); };
      if (userAccounts) return text("user") == username && text("pass") == uuid;
      if (xray == "wireguard") return text("publicKey") == clientPublicKey;
      if (xray == "hysteria") return text("auth") == uuid;
      if (xray == "trojan" || xray == "shadowsocks") return text("password") == uuid;
      return text("id") == uuid;
    };
    Json remaining = Json::array();
    for (const Json& account : accounts)
      if (!belongs(account)) remaining.push_back(account);
    // Equal sizes mean no account matched. That is fine for a listener with other accounts, but an
    // open http or socks listener would still admit the revoked user, so it is reported.
    if (remaining.size() == accounts.size()) {
      if (userAccounts && accounts.empty())
        throw FormatError("Cannot revoke an account from an unauthenticated listener");
      kept.push_back(std::move(listener));
      continue;
    }
    // The listener goes with its last account; an http or socks listener with an empty list would
    // admit everyone.
    if (remaining.empty()) continue;
    settings[member] = std::move(remaining);
    // configGroupListener uses the first link's uuid as the listener password. With clients A and
    // B and password A, removing A leaves client B and no password member, so the revoked
    // credential does not stay behind.
    if (xray == "shadowsocks" && textOr(memberOf(settings, "password")) == uuid) settings.erase("password");
    kept.push_back(std::move(listener));
  }
  document["inbounds"] = std::move(kept);
  std::vector<DeploymentLink> links;
  for (const DeploymentLink& existing : server.links)
    if (existing.id() != link.id()) links.push_back(existing);
  synchronizeSharingRoutes(document, links);
  Json& metadata = document["zelk"];
  // operator[] has just created a null member if there was none, and it must not end up in the
  // written text.
  if (metadata.is_null()) {
    document.erase("zelk");
  } else if (metadata.is_object() && memberOf(metadata, "links").is_array()) {
    Json entries = Json::array();
    const std::string id = configUtf8(link.id());
    // Just the entry of this link is dropped; the version, tls and other metadata stay as they
    // were, unlike when a link is added.
    for (Json& entry : metadata["links"])
      if (configLinkId(entry) != id) entries.push_back(std::move(entry));
    metadata["links"] = std::move(entries);
  }
  return document.dump();
}

}  // namespace zelk
