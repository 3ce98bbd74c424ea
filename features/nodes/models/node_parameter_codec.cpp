/*
 * Translates between a node's share link and the flat map of texts that an editor works on.
 * values() fills the map from the parsed link, errors() checks it, and build() turns it back into
 * a link. build() runs errors() first, writes the texts into a structured entry, derives the link
 * parameters from that entry and hands them to the writer for the VMess, SSR or plain URI form.
 * Parameters of the old link that neither the schema nor the derivation covers are carried over
 * through linkOptions(). Invalid input is reported as FormatError.
 */
#include "features/nodes/models/node_parameter_codec.h"

#include <algorithm>
#include <array>
#include <optional>
#include <string_view>
#include <vector>

#include "core/text/base64_codec.h"
#include "core/text/format_error.h"
#include "core/text/json_depth.h"
#include "core/text/uri_reader.h"
#include "core/text/utf8_text.h"
#include "features/nodes/models/json_values.h"
#include "features/nodes/models/node_parameter_schema.h"
#include "features/nodes/services/proxy_link_parser/proxy_link_parser.h"

namespace zelk {
namespace {

using ojson = nlohmann::ordered_json;
using P = NodeProtocol;

constexpr std::string_view kVision = "xtls-rprx-vision";

// Parameters of an old link that the new link derives afresh (or that only
// older writers used); whatever else the old link carried keeps its place.
constexpr std::array<std::string_view, 33> kDerivedParameters = {"security",
                                                                 "type",
                                                                 "sni",
                                                                 "servername",
                                                                 "fp",
                                                                 "client-fingerprint",
                                                                 "pbk",
                                                                 "public-key",
                                                                 "sid",
                                                                 "short-id",
                                                                 "path",
                                                                 "host",
                                                                 "serviceName",
                                                                 "service-name",
                                                                 "mode",
                                                                 "allowInsecure",
                                                                 "allow_insecure",
                                                                 "insecure",
                                                                 "pinSHA256",
                                                                 "pcs",
                                                                 "obfs_password",
                                                                 "congestion_control",
                                                                 "udp_relay_mode",
                                                                 "reduce_rtt",
                                                                 "hop_interval",
                                                                 "private_key",
                                                                 "pre_shared_key",
                                                                 "psk",
                                                                 "address",
                                                                 "key",
                                                                 "obfs-host",
                                                                 "obfsparam",
                                                                 "protoparam"};

// The option map each editor network keeps; the others are dropped.
constexpr std::array<std::string_view, 7> kTransportMaps = {
    "ws-opts", "grpc-opts", "http-opts", "h2-opts", "xhttp-opts", "http-upgrade-opts", "mkcp-opts"};

// An empty result, as for "tcp", makes editedEntry drop all transport maps. "http-upgrade-opts" is
// never returned, so that map does not outlive an edit; values() moves its path and host into
// "ws-opts" beforehand.
std::string_view transportMapOf(std::string_view network) {
  if (network == "ws") return "ws-opts";
  if (network == "grpc") return "grpc-opts";
  if (network == "http") return "http-opts";
  if (network == "h2") return "h2-opts";
  if (network == "xhttp") return "xhttp-opts";
  if (network == "mkcp" || network == "kcp") return "mkcp-opts";
  return {};
}

// A missing key reads as an empty text. The static string exists so that a reference can be
// returned in that case too; otherwise the reference points into `values` and lives only as long
// as that map entry.
const std::string& get(const NodeEditorValues& values, const std::string& key) {
  static const std::string kEmpty;
  const auto it = values.find(key);
  return it == values.end() ? kEmpty : it->second;
}

std::string utf8(const QString& text) { return text.toStdString(); }

bool isVless(P p) { return p == P::vlessVision || p == P::vlessReality; }

// A blank port range is no range: the port the user typed must not be dropped.
bool hasPortRange(P protocol, const NodeEditorValues& values) {
  return protocol == P::mieru && !text::isBlank(get(values, "port-range"));
}

// The key may be a dotted path such as "reality-opts.public-key". An absent option gives an empty
// text, so callers that must tell absent from empty ask has() first.
std::string textAt(const ojson& entry, std::string_view key) {
  const ojson value = NodeParameterSchema::read(entry, key);
  return value.is_null() ? std::string() : jsonvalue::textOf(value);
}

bool has(const ojson& entry, std::string_view key) {
  return !NodeParameterSchema::read(entry, key).is_null();
}

std::string shortBase64(std::string_view text) { return base64::encodeUrlNoPad(text); }

// Sets a parameter: in place when present, else at the end.
void setParam(ojson& params, const std::string& name, ojson value) { params[name] = std::move(value); }

// The ordered JSON type keeps insertion order, so parameters carried over from an old link stay in
// their old sequence and new ones follow.
std::vector<std::pair<std::string, std::string>> queryPairs(const ojson& params) {
  std::vector<std::pair<std::string, std::string>> pairs;
  pairs.reserve(params.size());
  for (auto it = params.begin(); it != params.end(); ++it)
    pairs.emplace_back(it.key(), jsonvalue::textOf(*it));
  return pairs;
}

ojson formOptions(std::string_view query) {
  ojson options = ojson::object();
  // When a name occurs twice, the later value wins but stays at the position of the first:
  // "a=1&b=2&a=3" gives a=3, b=2.
  for (auto& [name, value] : UriReader::formPairs(query)) options[name] = std::move(value);
  return options;
}

[[noreturn]] void invalidServer() { throw FormatError("server: Invalid server / 格式无效"); }

// The editor's typed values written into the core entry (steps shared by
// build and nothing else; kept apart to keep build readable).
ojson editedEntry(P protocol, const std::vector<NodeParameterField>& fields, const NodeEditorValues& values,
                  const Node* node) {
  // Starting from the parsed link keeps options that the schema has no field for; a new node
  // starts empty.
  ojson entry = node ? ProxyLinkParser::parse(*node) : ojson::object();
  const bool range = hasPortRange(protocol, values);
  for (const NodeParameterField& field : fields) {
    // Keys with a leading underscore, such as "_tuic-version", exist only in the editor and must
    // not reach the entry.
    if (field.key.empty() || field.key[0] == '_') continue;
    // A port range replaces the single port. With the port gone from the entry, build() takes the
    // start of the range instead.
    if (range && field.key == "port") {
      entry.erase("port");
      continue;
    }
    // A hidden field is written as null without decoding its text, so leftover input the user can
    // no longer see cannot make the save fail.
    const ojson value = field.visible(values) ? field.decode(get(values, field.key)) : ojson();
    NodeParameterSchema::write(entry, field.key, value);
  }
  // Has to follow the loop, which may have written into several transport maps. After a change
  // from ws to grpc, only "grpc-opts" remains.
  const std::string_view keep = transportMapOf(get(values, "network"));
  for (std::string_view map : kTransportMaps)
    if (map != keep) entry.erase(std::string(map));
  if (range) entry.erase("port");
  return entry;
}

enum class ListText { first, joined };

// A transport option as one parameter text: a list gives its first item ("/"
// when empty) or all items joined with ","; none when the entry lacks it.
std::optional<std::string> transportText(const ojson& entry, const std::string& key, ListText list) {
  const ojson value = NodeParameterSchema::read(entry, key);
  if (value.is_null()) return std::nullopt;
  if (!value.is_array()) return jsonvalue::textOf(value);
  if (list == ListText::first) return value.empty() ? std::string("/") : jsonvalue::textOf(value[0]);
  // An empty list gives an empty text here, not nullopt, so the caller still sets the parameter.
  std::string text;
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (i > 0) text += ',';
    text += jsonvalue::textOf(value[i]);
  }
  return text;
}

// Writes the parameter names that links use, such as "pbk" or "fp", from the entry's own option
// names. Absent options are mostly skipped, but VLESS gets its security, sni and encryption
// parameters even when the entry lacks them.
void addStandardParameters(P protocol, const ojson& entry, ojson& params) {
  const std::string network = textAt(entry, "network");
  if (isVless(protocol) || protocol == P::trojan) setParam(params, "type", network.empty() ? "tcp" : network);
  if (isVless(protocol)) {
    // Comparing JSON values instead of converting them means that a "tls" member which is not a
    // boolean counts as off and does not throw.
    const bool tls = entry.value("tls", ojson(false)) == ojson(true);
    // The Reality protocol decides before the TLS flag is looked at; for the other VLESS protocol
    // the flag picks "tls" or "none".
    setParam(params, "security", protocol == P::vlessReality ? "reality" : tls ? "tls" : "none");
    setParam(params, "sni", textAt(entry, "servername"));
    const ojson encryption = NodeParameterSchema::read(entry, "encryption");
    // A missing, empty or non-text encryption becomes "none", so a VLESS link always carries the
    // parameter with a value.
    const bool ownEncryption = encryption.is_string() && !encryption.get_ref<const std::string&>().empty();
    setParam(params, "encryption", ownEncryption ? encryption : ojson("none"));
    if (protocol == P::vlessReality) {
      setParam(params, "pbk", textAt(entry, "reality-opts.public-key"));
      setParam(params, "sid", textAt(entry, "reality-opts.short-id"));
    }
  }
  // "servername" wins when the entry has both names. For VLESS this can also replace the blank sni
  // set above with the entry's "sni".
  if (has(entry, "servername")) {
    setParam(params, "sni", textAt(entry, "servername"));
  } else if (has(entry, "sni")) {
    setParam(params, "sni", textAt(entry, "sni"));
  }
  if (has(entry, "client-fingerprint")) setParam(params, "fp", textAt(entry, "client-fingerprint"));

  static const std::map<std::string, std::string> kPathKeys = {{"ws", "ws-opts.path"},
                                                               {"http", "http-opts.path"},
                                                               {"h2", "h2-opts.path"},
                                                               {"xhttp", "xhttp-opts.path"},
                                                               {"grpc", "grpc-opts.grpc-service-name"}};
  static const std::map<std::string, std::string> kHostKeys = {{"ws", "ws-opts.headers.Host"},
                                                               {"http", "http-opts.headers.Host"},
                                                               {"h2", "h2-opts.host"},
                                                               {"xhttp", "xhttp-opts.host"}};
  // For gRPC the service name takes the place of the path and has no host counterpart. With h2, a
  // path list "/a", "/b" yields path=/a, while a host list "a.com", "b.com" yields
  // host=a.com,b.com. Networks outside these tables, such as tcp, add neither parameter.
  if (const auto key = kPathKeys.find(network); key != kPathKeys.end()) {
    if (const auto path = transportText(entry, key->second, ListText::first))
      setParam(params, network == "grpc" ? "serviceName" : "path", *path);
  }
  if (const auto key = kHostKeys.find(network); key != kHostKeys.end()) {
    if (const auto host = transportText(entry, key->second, ListText::joined))
      setParam(params, "host", *host);
  }
}

// Returns the credentials in the order in which uriLink joins them with ":", so the order is part
// of the link format. For TUIC, a token stands alone and replaces the uuid and password pair.
std::vector<std::string> userInfoItems(P protocol, const ojson& entry) {
  switch (protocol) {
    case P::vlessVision:
    case P::vlessReality:
      return {textAt(entry, "uuid")};
    case P::shadowsocks:
      return {textAt(entry, "cipher"), textAt(entry, "password")};
    case P::tuic:
      if (has(entry, "token")) return {textAt(entry, "token")};
      return {textAt(entry, "uuid"), textAt(entry, "password")};
    case P::http:
    case P::socks5:
    case P::mieru:
    case P::trustTunnel:
    case P::ssh:
      return {textAt(entry, "username"), textAt(entry, "password")};
    case P::snell:
      return {textAt(entry, "psk")};
    case P::sudoku:
      return {textAt(entry, "key")};
    case P::wireGuard:
    case P::masque:
      return {textAt(entry, "private-key")};
    default:
      return {textAt(entry, "password")};
  }
}

std::string vmessLink(const ojson& entry, ojson params, const std::string& name, const std::string& server,
                      int port) {
  const auto paramText = [&](const char* key) -> std::string {
    const auto it = params.find(key);
    return it == params.end() ? std::string() : jsonvalue::textOf(*it);
  };
  // Path and host are taken from the parameters before those members are set again below. The gRPC
  // service name goes into "path", the one member this JSON uses for both.
  const std::string path = params.contains("serviceName") ? paramText("serviceName") : paramText("path");
  const std::string host = paramText("host");
  const ojson alterId = NodeParameterSchema::read(entry, "alterId");
  const std::string network = textAt(entry, "network");
  setParam(params, "v", "2");
  setParam(params, "ps", name);
  setParam(params, "add", server);
  setParam(params, "port", port);
  setParam(params, "id", textAt(entry, "uuid"));
  // The alter id must be a JSON number in the output; a missing one or a text becomes 0.
  setParam(params, "aid", alterId.is_number() ? alterId : ojson(0));
  setParam(params, "scy", textAt(entry, "cipher"));
  setParam(params, "net", network.empty() ? "tcp" : network);
  setParam(params, "tls", entry.value("tls", ojson(false)) == ojson(true) ? "tls" : "");
  setParam(params, "sni", textAt(entry, "servername"));
  setParam(params, "path", path);
  setParam(params, "host", host);
  std::string json;
  try {
    // dump() throws on text that is not valid UTF-8. Rethrowing as FormatError keeps a single
    // error type for callers of build().
    json = params.dump();
  } catch (const nlohmann::json::exception& error) {
    throw FormatError(error.what());
  }
  std::string link = "vmess://";
  link += base64::encode(json);
  return link;
}

std::string ssrLink(const ojson& entry, ojson params, const std::string& name, const std::string& server,
                    int port) {
  // The SSR main text is split at ":", so it cannot carry an IPv6 address.
  if (server.find(':') != std::string::npos) invalidServer();
  setParam(params, "remarks", shortBase64(name));
  if (has(entry, "obfs-param")) setParam(params, "obfsparam", shortBase64(textAt(entry, "obfs-param")));
  if (has(entry, "protocol-param"))
    setParam(params, "protoparam", shortBase64(textAt(entry, "protocol-param")));
  // The layout is server:port:protocol:cipher:obfs:password/?query. The password is encoded by
  // itself first, because a ":" or "/" inside it would otherwise shift the split: "pw" appears as
  // "cHc". The whole text is then encoded once more.
  const std::string main = server + ":" + std::to_string(port) + ":" + textAt(entry, "protocol") + ":" +
                           textAt(entry, "cipher") + ":" + textAt(entry, "obfs") + ":" +
                           shortBase64(textAt(entry, "password")) + "/?" +
                           UriWriter::formQuery(queryPairs(params));
  std::string link = "ssr://";
  link += shortBase64(main);
  return link;
}

std::string uriLink(P protocol, const ojson& entry, const ojson& params, const std::string& name,
                    const std::string& server, int port) {
  UriLink link;
  if (protocol == P::http) {
    link.scheme = entry.value("tls", ojson(false)) == ojson(true) ? "https" : "http";
  } else if (isVless(protocol)) {
    // Both VLESS protocol values share one scheme; which of them a link means is carried by its
    // "security" parameter.
    link.scheme = "vless";
  } else {
    link.scheme = keyUtf8(protocol);
  }
  std::string info;
  const auto items = userInfoItems(protocol, entry);
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) info += ':';
    // Each item is encoded before joining, so the ":" separators stay outside the encoding.
    info += UriWriter::encodeUserInfoItem(items[i]);
  }
  link.userInfo = std::move(info);
  link.host = server;
  link.port = port;
  link.query = queryPairs(params);
  link.fragment = name;
  try {
    // The result is not needed. The call only tests the host, so that a bad one is reported under
    // the "server" field instead of as a general error from write().
    UriWriter::encodeHost(server);
  } catch (const FormatError&) {
    invalidServer();
  }
  return UriWriter::write(link);
}

}  // namespace

// Gives every field of the protocol a text, so the editor finds each key present. With no node the
// entry is empty and each field shows its initial value. Throws whatever the link parser throws
// for a stored link it cannot read.
NodeEditorValues NodeParameterCodec::values(NodeProtocol protocol, const Node* node) {
  const ojson entry = node ? ProxyLinkParser::parse(*node) : ojson::object();
  NodeEditorValues out;
  for (const NodeParameterField& field : NodeParameterSchema::fields(protocol)) {
    const ojson value = NodeParameterSchema::read(entry, field.key);
    if (!value.is_null()) {
      out[field.key] = field.encode(value);
    } else if (node && field.type == NodeFieldType::choice &&
               std::find(field.choices.begin(), field.choices.end(), "") != field.choices.end()) {
      // An existing link without the option has it unset. Showing the initial
      // choice would turn it on at the next save ("flow" would become Vision
      // for every ws or grpc link, which then cannot be saved at all).
      out[field.key] = std::string();
    } else {
      out[field.key] = field.initial;
    }
  }
  // The name comes from the node record, not from the link, whose own name may differ after a
  // rename.
  out["name"] = node ? utf8(node->name) : std::string();
  // count() comes first because operator[] would add a "network" key for protocols that have none.
  // The editor shows an HTTP upgrade as ws plus a flag, so the network, path and host are all
  // rewritten to the ws names, with "/" for a missing path.
  if (out.count("network") && out["network"] == "httpupgrade") {
    out["network"] = "ws";
    out["ws-opts.v2ray-http-upgrade"] = "true";
    const ojson path = NodeParameterSchema::read(entry, "http-upgrade-opts.path");
    out["ws-opts.path"] = path.is_null() ? std::string("/") : jsonvalue::textOf(path);
    out["ws-opts.headers.Host"] = textAt(entry, "http-upgrade-opts.host");
  }
  // A token in the entry marks the older TUIC form; the editor-only version key tells the editor
  // so, since build() never writes that key to the link.
  if (protocol == P::tuic && entry.contains("token")) out["_tuic-version"] = "4";
  return out;
}

// Collects one message per field key; an empty map means that the values can be built. The
// cross-field rules come after the single-field checks, and where both concern the same key the
// later message replaces the earlier one.
NodeParameterErrors NodeParameterCodec::errors(NodeProtocol protocol, const NodeEditorValues& values) {
  NodeParameterErrors out;
  const bool range = hasPortRange(protocol, values);
  for (const NodeParameterField& field : NodeParameterSchema::fields(protocol)) {
    // Hidden fields and a port replaced by a range are skipped, matching editedEntry, which does
    // not decode them either.
    if (!field.visible(values)) continue;
    if (range && field.key == "port") continue;
    try {
      // The decoded value is discarded; only whether decoding throws matters.
      field.decode(get(values, field.key));
    } catch (const FormatError& error) {
      out[field.key] = error.what();
    }
  }

  const auto v = [&](const char* key) -> const std::string& { return get(values, key); };
  // Blank or unreadable text counts as the fallback. A blank padding-max is thus 100, and a
  // padding-min of 120 is reported against it.
  const auto whole = [&](const char* key, std::int64_t fallback) {
    return text::parseWholeNumber(text::trim(v(key))).value_or(fallback);
  };
  if (protocol == P::sudoku && whole("padding-max", 100) < whole("padding-min", 0))
    out["padding-max"] = "padding-max ≥ padding-min";
  if (protocol == P::ssh && v("password").empty() && v("private-key").empty())
    out["password"] = "Password or private key required / 请填写密码或私钥";
  if (protocol == P::vlessReality && v("tls") != "true")
    out["tls"] = "Reality requires TLS / Reality 需要 TLS";
  // Both conditions are needed: Vision over ws is refused even with TLS on.
  if (isVless(protocol) && v("flow") == kVision && (v("tls") != "true" || v("network") != "tcp"))
    out["flow"] = "Vision requires TCP + TLS / Vision 需要 TCP + TLS";
  if (protocol == P::snell && whole("version", 4) < 3 && v("udp") == "true")
    out["udp"] = "UDP requires Snell v3+ / UDP 需要 Snell v3 及以上";
  if (protocol == P::masque && v("network") == "h3-l4proxy" && v("udp") == "true")
    out["udp"] = "h3-l4proxy does not support UDP / 此模式不支持 UDP";
  const bool noLocalIp = text::isBlank(v("ip")) && text::isBlank(v("ipv6"));
  if (protocol == P::wireGuard && noLocalIp) out["ip"] = "Local IP required / 请填写本地 IP";
  // Unlike WireGuard, MASQUE has one mode, h3-l4proxy, that works without a local address.
  if (protocol == P::masque && noLocalIp && v("network") != "h3-l4proxy")
    out["ip"] = "Local IP required / 请填写本地 IP";
  if (protocol == P::shadowsocks && v("cipher").rfind("2022-", 0) == 0) {
    // The password of a 2022 cipher may hold several keys separated by ":", and every one must
    // decode to the full key length: 16 bytes for the aes-128 variant, 32 for the others. The
    // first bad key ends the check, as one message covers them all.
    const std::size_t length = v("cipher") == "2022-blake3-aes-128-gcm" ? 16 : 32;
    for (std::string_view piece : text::split(v("password"), ':')) {
      const auto key = base64::decodeAny(piece);
      if (!key || key->size() != length) {
        const std::string n = std::to_string(length);
        out["password"] = "Base64 key: " + n + " bytes / Base64 密钥：" + n + " 字节";
        break;
      }
    }
  }
  return out;
}

// Throws FormatError, prefixed with the field key, for the first problem in the map's order;
// nothing is written before all checks pass.
QString NodeParameterCodec::build(NodeProtocol protocol, const NodeEditorValues& values, const Node* node) {
  const NodeParameterErrors problems = errors(protocol, values);
  if (!problems.empty()) throw FormatError(problems.begin()->first + ": " + problems.begin()->second);

  const std::vector<NodeParameterField> fields = NodeParameterSchema::fields(protocol);
  if (node) {
    const NodeEditorValues stored = NodeParameterCodec::values(protocol, node);
    // Compares the input with what values() would show for the stored link. If nothing but the
    // name differs, the stored link is returned as it is, so a mere open and save does not rewrite
    // its spelling or parameter order.
    const bool unchanged = std::all_of(fields.begin(), fields.end(), [&](const NodeParameterField& field) {
      return field.key == "name" || get(values, field.key) == get(stored, field.key);
    });
    if (unchanged) return node->link;
  }

  const ojson entry = editedEntry(protocol, fields, values, node);
  std::string server(text::trim(get(values, "server")));
  // An IPv6 address may be typed in brackets; "[::1]" becomes "::1" so that the link writers all
  // receive the bare address.
  if (!server.empty() && server.front() == '[') server.erase(0, 1);
  if (!server.empty() && server.back() == ']') server.pop_back();
  // The schema's default port is the last resort. An integer port in the entry comes first, then
  // the start of a range: "2000-3000" gives 2000, and a range without "-" is read as a whole.
  int port = NodeParameterSchema::port(protocol);
  if (const auto it = entry.find("port"); it != entry.end() && it->is_number_integer()) {
    port = it->get<int>();
  } else if (const std::string range = textAt(entry, "port-range"); !range.empty()) {
    port =
        static_cast<int>(text::parseWholeNumber(text::trim(range.substr(0, range.find('-')))).value_or(port));
  }
  const std::string name(text::trim(get(values, "name")));

  ojson params = node ? linkOptions(node->link) : ojson::object();
  // Drops alternative spellings from the old link too. A leftover "servername" could otherwise
  // contradict the "sni" that is derived from the edited values.
  for (std::string_view derived : kDerivedParameters) params.erase(std::string(derived));
  for (const NodeParameterField& field : fields) {
    if (field.section == "basic" || field.key.empty() || field.key[0] == '_') continue;
    const ojson value = NodeParameterSchema::read(entry, field.key);
    if (!value.is_null() && field.visible(values)) {
      setParam(params, field.key, field.encode(value));
    } else {
      // Without this, an option that the user cleared or hid would return from the old link's
      // parameters.
      params.erase(field.key);
    }
  }
  // Runs after the field loop so that the derived parameters have the last word over a field of
  // the same name.
  addStandardParameters(protocol, entry, params);

  std::string link;
  if (protocol == P::vmess) {
    link = vmessLink(entry, std::move(params), name, server, port);
  } else if (protocol == P::shadowsocksR) {
    link = ssrLink(entry, std::move(params), name, server, port);
  } else {
    link = uriLink(protocol, entry, params, name, server, port);
  }
  return QString::fromStdString(link);
}

// Returns the parameters as the link itself spells them, not as the parser translates them. A link
// without parameters gives an empty object; the reading depends on the scheme because VMess holds
// JSON and SSR an encoded text.
ojson NodeParameterCodec::linkOptions(const QString& storedLink) {
  const std::string whole = utf8(storedLink);
  const std::string_view link = text::trim(whole);
  // Cuts the scheme and the "#" fragment, which is no part of the encoded payload. Without a "#",
  // find() returns npos and the rest is kept whole. The views point into `whole`, which has to
  // stay alive until the function returns.
  const auto payloadAfter = [&](std::size_t prefix) {
    const std::string_view rest = link.substr(prefix);
    return rest.substr(0, rest.find('#'));
  };
  if (link.rfind("vmess://", 0) == 0) {
    std::string error;
    const auto bytes = base64::decodeLinkText(payloadAfter(8), &error);
    if (!bytes) throw FormatError(error);
    text::checkJsonDepth(*bytes);
    ojson options;
    try {
      options = ojson::parse(*bytes);
    } catch (const nlohmann::json::exception& failure) {
      throw FormatError(failure.what());
    }
    // Text such as [1] is valid JSON and passes the parser, but has no members to carry over, so
    // it is refused separately.
    if (!options.is_object()) throw FormatError("VMess 链接不是有效 JSON");
    return options;
  }
  if (link.rfind("ssr://", 0) == 0) {
    // More lenient than the VMess branch: a payload that cannot be decoded counts as empty and
    // gives no options instead of an error.
    const std::string payload = base64::decodeLinkText(payloadAfter(6)).value_or(std::string());
    const std::size_t q = payload.find("/?");
    return q == std::string::npos ? ojson::object() : formOptions(std::string_view(payload).substr(q + 2));
  }
  if (link.rfind("ss://", 0) == 0) {
    // Read like the translation reads ss links (by hand, not as a URI): a
    // legacy body that is no valid URI must not make an edit fail.
    const std::string_view body = payloadAfter(5);
    const std::size_t q = body.find('?');
    return q == std::string_view::npos ? ojson::object() : formOptions(body.substr(q + 1));
  }
  // The remaining schemes are read as real URIs, so here a malformed link can make the edit fail.
  const UriParts uri = UriReader::read(link);
  return uri.hasQuery ? formOptions(uri.query) : ojson::object();
}

}  // namespace zelk
