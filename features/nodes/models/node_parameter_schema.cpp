/*
 * Defines which fields each node protocol offers in the editor and applies the options of a share
 * link to a proxy entry. Small helpers make single fields, block functions group them, and build
 * joins the blocks into one ordered list per protocol. table and fieldIndex create these lists and
 * their key lookup on first use and keep them unchanged for the rest of the run. applyLinkOptions
 * finds link options through that lookup, turns each into editor text, has the field decode it,
 * and stores the result with write. The order of the blocks is therefore also the order in which
 * options are applied.
 */
#include "features/nodes/models/node_parameter_schema.h"

#include <algorithm>
#include <array>
#include <unordered_map>

#include "core/text/format_error.h"
#include "core/text/utf8_text.h"
#include "features/nodes/models/json_values.h"

namespace zelk {
namespace {

using json = nlohmann::ordered_json;
using P = NodeProtocol;
using Strings = std::vector<std::string>;

// Aggregate for designated initialisers, so a call to text names just what differs from a plain
// optional protocol field. Initialisers must follow the order of the members here.
struct TextOpts {
  bool required = false;
  bool secret = false;
  bool multiline = false;
  std::string hint;
  std::string section = "protocol";
  std::string format;
};

// Leaves initial empty; withInitial adds a starting text where one is needed.
NodeParameterField text(std::string key, TextOpts o = {}) {
  NodeParameterField f;
  f.key = std::move(key);
  f.type = NodeFieldType::text;
  f.required = o.required;
  f.secret = o.secret;
  f.multiline = o.multiline;
  f.hint = std::move(o.hint);
  f.section = std::move(o.section);
  f.format = std::move(o.format);
  return f;
}

// Both bounds are mandatory here, so decode checks an upper limit for every field made this way.
// There is no starting text, which means the option is left out until the user fills it in.
NodeParameterField integer(std::string key, std::int64_t min, std::int64_t max, std::string section = "advanced",
                           std::string hint = {}) {
  NodeParameterField f;
  f.key = std::move(key);
  f.type = NodeFieldType::integer;
  f.min = min;
  f.max = max;
  f.section = std::move(section);
  f.hint = std::move(hint);
  return f;
}

// Starts on "false" unless told otherwise, so the editor text is a definite value and not empty.
NodeParameterField boolean(std::string key, std::string initial = "false", std::string section = "advanced") {
  NodeParameterField f;
  f.key = std::move(key);
  f.type = NodeFieldType::boolean;
  f.initial = std::move(initial);
  f.section = std::move(section);
  return f;
}

// An empty string among the choices stands for "not set": decode turns it into null before it
// looks at the list. Lists without it start on one of their own values.
NodeParameterField choice(std::string key, Strings choices, std::string initial = {},
                          std::string section = "protocol") {
  NodeParameterField f;
  f.key = std::move(key);
  f.type = NodeFieldType::choice;
  f.choices = std::move(choices);
  f.initial = std::move(initial);
  f.section = std::move(section);
  return f;
}

// The format applies to each item and not to the joined text. The hint only illustrates the comma
// form and is the same for each list, whatever it holds.
NodeParameterField strings(std::string key, std::string section = "advanced", std::string format = {}) {
  NodeParameterField f;
  f.key = std::move(key);
  f.type = NodeFieldType::strings;
  f.section = std::move(section);
  f.format = std::move(format);
  f.hint = "h2,http/1.1";
  return f;
}

// The key must be the full key of another field in the same protocol, and the values must match
// its editor text exactly. Nothing verifies this, so a mistyped key would hide the field for good.
NodeParameterField shownWhen(NodeParameterField f, std::string key, Strings values) {
  f.when = std::move(key);
  f.whenValues = std::move(values);
  return f;
}

NodeParameterField withInitial(NodeParameterField f, std::string initial) {
  f.initial = std::move(initial);
  return f;
}

// Largest signed 32-bit value, the usual upper bound for options that have no tighter range.
constexpr std::int64_t kIntMax = 2147483647;

using Fields = std::vector<NodeParameterField>;

// Appends in order and moves the fields out of the block, which is a copy or a temporary owned by
// this call.
void add(Fields& to, Fields block) {
  for (auto& f : block) to.push_back(std::move(f));
}

// These fields open the list of each protocol. Their "basic" section matters beyond layout:
// applyLinkOptions skips it, so a link option called "name", "server" or "port" cannot replace
// what the entry already holds.
Fields head(P p) {
  NodeParameterField port;
  port.key = "port";
  port.type = NodeFieldType::integer;
  port.required = true;
  // The starting text comes from port(p), for example "51820" for WireGuard. port does not use the
  // tables, so calling it while they are being built is allowed.
  port.initial = std::to_string(NodeParameterSchema::port(p));
  port.section = "basic";
  port.min = 1;
  port.max = 65535;
  return {text("name", {.required = true, .section = "basic"}),
          text("server", {.required = true, .section = "basic", .format = "server"}), port};
}

// Being secret, the password is decoded without trimming.
Fields passwordBlock() { return {text("password", {.required = true, .secret = true})}; }

// ssh, mieru and trustTunnel need a user name; the latter two need a password as well. For ssh the
// password is optional beside the private key from sshBlock, and for socks5 and http both may stay
// empty.
Fields account(P p) {
  const bool strict = p == P::ssh || p == P::mieru || p == P::trustTunnel;
  const bool passwordRequired = p == P::mieru || p == P::trustTunnel;
  return {text("username", {.required = strict}),
          text("password", {.required = passwordRequired, .secret = true})};
}

// The hint "none" for encryption has a counterpart in applyLinkOptions, which stores that word as
// an empty text.
Fields vlessBlock() {
  return {text("uuid", {.required = true, .format = "uuid"}),
          choice("flow", {"", "xtls-rprx-vision"}, "xtls-rprx-vision"),
          text("encryption", {.hint = "none"})};
}

Fields vmessBlock() {
  return {text("uuid", {.required = true, .format = "uuid"}),
          boolean("global-padding"),
          boolean("authenticated-length"),
          withInitial(integer("alterId", 0, kIntMax, "protocol"), "0"),
          choice("cipher", {"auto", "aes-128-gcm", "chacha20-poly1305", "none", "zero"}, "auto")};
}

// The "_tuic-version" field exists only in the editor and picks the credentials: uuid and password
// for "5", token for "4". In the entry itself the presence of a token marks the older form, and
// applyLinkOptions then removes the other two.
Fields tuicBlock() {
  const Strings v5 = {"5"};
  const Strings v4 = {"4"};
  return {choice("_tuic-version", {"4", "5"}, "5"),
          shownWhen(text("uuid", {.required = true, .format = "uuid"}), "_tuic-version", v5),
          shownWhen(text("password", {.required = true, .secret = true}), "_tuic-version", v5),
          shownWhen(text("token", {.required = true, .secret = true}), "_tuic-version", v4),
          choice("congestion-controller", {"", "cubic", "new_reno", "bbr"}),
          choice("udp-relay-mode", {"", "native", "quic"}),
          boolean("reduce-rtt"),
          boolean("disable-sni"),
          boolean("fast-open"),
          integer("heartbeat-interval", 0, kIntMax, "advanced", "ms"),
          integer("request-timeout", 0, kIntMax, "advanced", "ms"),
          integer("max-udp-relay-packet-size", 0, kIntMax),
          integer("max-open-streams", 0, kIntMax),
          boolean("udp-over-stream"),
          integer("udp-over-stream-version", 1, 2)};
}

// "ports" takes a bounded list such as "443,8443-8453", while "hop-interval" uses "range", one
// number or an ascending pair with no upper port limit. The password appears for either named obfs
// value.
Fields hysteria2Block() {
  const Strings obfs = {"salamander", "gecko"};
  return {text("up", {.hint = "100 Mbps", .format = "bandwidth"}),
          text("down", {.hint = "100 Mbps", .format = "bandwidth"}),
          text("ports", {.hint = "443,8443-8453", .format = "ports"}),
          text("hop-interval", {.hint = "30 / 20-30 (s)", .format = "range"}),
          choice("obfs", {"", "salamander", "gecko"}),
          shownWhen(text("obfs-password", {.secret = true}), "obfs", obfs),
          integer("obfs-min-packet-size", 0, kIntMax),
          integer("obfs-max-packet-size", 0, kIntMax),
          integer("handshake-timeout", 0, kIntMax, "advanced", "s"),
          integer("udp-mtu", 0, kIntMax)};
}

// The chosen plugin decides which "plugin-opts." fields are visible. Their dotted keys become
// members of one nested object when written, and applyLinkOptions builds the same keys from the
// plugin text of a link.
Fields shadowsocksBlock() {
  const std::string w = "plugin";
  return {choice("cipher",
                 {"aes-128-gcm", "aes-192-gcm", "aes-256-gcm", "chacha20-ietf-poly1305", "xchacha20-ietf-poly1305",
                  "2022-blake3-aes-128-gcm", "2022-blake3-aes-256-gcm", "2022-blake3-chacha20-poly1305",
                  "aes-128-ctr", "aes-192-ctr", "aes-256-ctr", "aes-128-cfb", "aes-192-cfb", "aes-256-cfb",
                  "rc4-md5", "chacha20-ietf", "xchacha20", "none"},
                 "aes-128-gcm"),
          choice("plugin", {"", "obfs", "v2ray-plugin", "gost-plugin", "shadow-tls", "restls"}),
          shownWhen(choice("plugin-opts.mode", {"", "http", "tls", "websocket"}), w,
                    {"obfs", "v2ray-plugin", "gost-plugin"}),
          shownWhen(text("plugin-opts.host"), w, {"obfs", "v2ray-plugin", "gost-plugin", "shadow-tls", "restls"}),
          shownWhen(text("plugin-opts.path"), w, {"v2ray-plugin", "gost-plugin"}),
          shownWhen(text("plugin-opts.password", {.secret = true}), w, {"shadow-tls", "restls"}),
          shownWhen(integer("plugin-opts.version", 1, 3), w, {"shadow-tls"}),
          shownWhen(boolean("plugin-opts.tls"), w, {"v2ray-plugin", "gost-plugin"}),
          shownWhen(boolean("plugin-opts.mux"), w, {"v2ray-plugin", "gost-plugin"}),
          shownWhen(choice("plugin-opts.version-hint", {"", "tls12", "tls13"}), w, {"restls"}),
          shownWhen(text("plugin-opts.restls-script", {.multiline = true}), w, {"restls"}),
          boolean("udp-over-tcp"),
          integer("udp-over-tcp-version", 1, 2)};
}

// All three choices start on a named value and offer no empty entry, so a new node carries each of
// them explicitly.
Fields shadowsocksRBlock() {
  return {choice("cipher",
                 {"aes-128-cfb", "aes-192-cfb", "aes-256-cfb", "aes-128-ctr", "aes-192-ctr", "aes-256-ctr",
                  "rc4-md5", "chacha20-ietf", "none"},
                 "aes-128-cfb"),
          choice("protocol",
                 {"origin", "auth_sha1_v4", "auth_aes128_md5", "auth_aes128_sha1", "auth_chain_a", "auth_chain_b"},
                 "origin"),
          choice("obfs", {"plain", "http_simple", "http_post", "tls1.2_ticket_auth", "tls1.2_ticket_fastauth"},
                 "plain"),
          text("protocol-param"), text("obfs-param")};
}

Fields snellBlock() {
  // The controlling key is itself dotted. Visibility looks it up as one whole key among the editor
  // values, not as a path.
  const std::string w = "obfs-opts.mode";
  return {text("psk", {.required = true, .secret = true}),
          withInitial(integer("version", 1, 5, "protocol"), "4"),
          boolean("reuse"),
          choice("obfs-opts.mode", {"", "http", "tls", "shadow-tls", "restls", "jls"}),
          text("obfs-opts.host"),
          shownWhen(text("obfs-opts.password", {.secret = true}), w, {"shadow-tls", "restls", "jls"}),
          shownWhen(text("obfs-opts.username"), w, {"jls"}),
          shownWhen(integer("obfs-opts.version", 1, 3), w, {"shadow-tls"}),
          shownWhen(strings("obfs-opts.alpn"), w, {"shadow-tls"}),
          shownWhen(choice("obfs-opts.version-hint", {"", "tls12", "tls13"}), w, {"restls"}),
          shownWhen(text("obfs-opts.restls-script", {.multiline = true}), w, {"restls"})};
}

Fields anyTlsBlock() {
  return {integer("idle-session-check-interval", 0, kIntMax, "advanced", "s"),
          integer("idle-session-timeout", 0, kIntMax, "advanced", "s"),
          integer("min-idle-session", 0, kIntMax), boolean("disable-reuse"),
          text("client-metadata", {.section = "advanced"})};
}

// "port-range" wants exactly two ports, as in "2090-2099". When a link supplies one,
// applyLinkOptions drops the single port. The transport names are upper case only, which is why
// that method converts them first.
Fields mieruBlock() {
  return {text("port-range", {.hint = "2090-2099", .format = "port-range"}),
          choice("transport", {"TCP", "UDP"}, "TCP"),
          choice("multiplexing",
                 {"", "MULTIPLEXING_OFF", "MULTIPLEXING_LOW", "MULTIPLEXING_MIDDLE", "MULTIPLEXING_HIGH"}),
          choice("handshake-mode", {"", "HANDSHAKE_STANDARD", "HANDSHAKE_NO_WAIT"}),
          text("traffic-pattern", {.section = "advanced", .format = "base64"})};
}

// "custom-table" holds one table and "custom-tables" a list, with the same check run on each item.
// The "httpmask." keys end up in one nested object, where tls starts as "true".
Fields sudokuBlock() {
  return {text("key", {.required = true, .secret = true}),
          choice("aead-method", {"chacha20-poly1305", "aes-128-gcm", "none"}, "chacha20-poly1305"),
          integer("padding-min", 0, 100, "protocol"),
          integer("padding-max", 0, 100, "protocol"),
          choice("table-type", {"", "prefer_ascii", "prefer_entropy", "up_ascii_down_entropy", "up_entropy_down_ascii"}),
          text("custom-table", {.section = "advanced", .format = "table"}),
          strings("custom-tables", "advanced", "table"),
          boolean("enable-pure-downlink"),
          choice("multiplex", {"", "off", "auto", "on"}, "", "advanced"),
          boolean("httpmask.disable"),
          choice("httpmask.mode", {"", "legacy", "stream", "poll", "auto", "ws"}, "", "advanced"),
          boolean("httpmask.tls", "true"),
          text("httpmask.host", {.section = "advanced"}),
          text("httpmask.path-root", {.section = "advanced"})};
}

// WireGuard keys must decode to exactly 32 bytes, while the other caller, masque, stores DER
// structures of varying length and so only needs non-empty base64. The address fields accept a
// plain address or one with a prefix.
Fields tunnelBlock(P p) {
  const bool wg = p == P::wireGuard;
  const std::string format = wg ? "key32" : "base64";
  return {text("private-key", {.required = true,
                               .secret = true,
                               .multiline = true,
                               .hint = wg ? "Base64 · 32 bytes" : "Base64 ECDSA EC private key (DER)",
                               .format = format}),
          text("public-key", {.required = true,
                              .hint = wg ? "Base64 · 32 bytes" : "Base64 ECDSA public key (PKIX DER)",
                              .format = format}),
          text("ip", {.hint = "10.0.0.2/32", .format = "ipv4"}),
          text("ipv6", {.hint = "fd00::2/128", .format = "ipv6"}),
          integer("mtu", 576, 65535),
          boolean("remote-dns-resolve"),
          strings("dns"),
          choice("ip-stack.mode", {"", "auto", "mips", "gvisor"}, "", "advanced"),
          choice("ip-stack.congestion-controller", {"", "cubic", "reno", "bbr", "bbr3"}, "", "advanced")};
}

Fields wireGuardBlock() {
  // No helper covers the bytes type, so this field is filled in by hand; decode wants exactly
  // three numbers from 0 to 255.
  NodeParameterField reserved;
  reserved.key = "reserved";
  reserved.type = NodeFieldType::bytes;
  reserved.hint = "0,0,0";
  reserved.section = "advanced";
  NodeParameterField allowed = strings("allowed-ips", "advanced", "cidr");
  allowed.initial = "0.0.0.0/0,::/0";
  return {text("pre-shared-key", {.secret = true, .section = "advanced", .format = "key32"}),
          allowed,
          reserved,
          integer("persistent-keepalive", 0, kIntMax, "advanced", "s"),
          integer("workers", 1, kIntMax),
          integer("refresh-server-ip-interval", 0, kIntMax, "advanced", "s")};
}

Fields masqueBlock() {
  return {choice("network", {"quic", "h2", "h3-l4proxy"}, "quic"), text("uri"),
          integer("handshake-timeout", 0, kIntMax, "advanced", "s")};
}

Fields trustTunnelBlock() {
  return {boolean("health-check", "true"), boolean("quic"), integer("max-connections", 0, kIntMax),
          integer("min-streams", 0, kIntMax), integer("max-streams", 0, kIntMax)};
}

// The private key has no format check and is secret, so its line breaks are kept exactly as
// entered, including one at the end.
Fields sshBlock() {
  return {text("private-key", {.secret = true, .multiline = true}),
          text("private-key-passphrase", {.secret = true}), strings("host-key"), strings("host-key-algorithms")};
}

Fields httpBlock() {
  NodeParameterField headers;
  headers.key = "headers";
  headers.type = NodeFieldType::headers;
  headers.multiline = true;
  headers.hint = "Header=value";
  headers.section = "advanced";
  return {headers};
}

// UDP starts switched on for each protocol that uses this block except mieru.
Fields udpBlock(P p) { return {boolean("udp", p == P::mieru ? "false" : "true")}; }

// The network list depends on the protocol, but the option fields below are added for all callers.
// A field whose network is not on offer, such as the xhttp ones for trojan, simply never becomes
// visible.
Fields transportBlock(P p) {
  Strings networks;
  if (p == P::trojan)
    networks = {"tcp", "ws", "grpc"};
  else if (p == P::vmess)
    networks = {"tcp", "ws", "grpc", "http", "h2", "mkcp", "kcp"};
  else
    networks = {"tcp", "ws", "grpc", "http", "h2", "xhttp", "mkcp", "kcp"};
  const std::string n = "network";
  // Both "mkcp" and "kcp" can be selected, so the mkcp fields have to react to either word.
  const Strings ws = {"ws"}, kcp = {"mkcp", "kcp"}, grpc = {"grpc"}, http = {"http"}, h2 = {"h2"},
                xhttp = {"xhttp"};
  Fields f;
  f.push_back(choice("network", networks, "tcp", "transport"));
  f.push_back(shownWhen(text("ws-opts.path", {.hint = "/", .section = "transport"}), n, ws));
  f.push_back(shownWhen(text("ws-opts.headers.Host", {.section = "transport"}), n, ws));
  f.push_back(shownWhen(integer("ws-opts.max-early-data", 0, kIntMax, "transport"), n, ws));
  f.push_back(shownWhen(text("ws-opts.early-data-header-name", {.section = "transport"}), n, ws));
  f.push_back(shownWhen(boolean("ws-opts.v2ray-http-upgrade"), n, ws));
  f.push_back(shownWhen(boolean("ws-opts.v2ray-http-upgrade-fast-open"), n, ws));
  // These limits reach the largest unsigned 32-bit value, twice the range of kIntMax; the bounds
  // are 64-bit, so it fits.
  for (const char* name : {"mtu", "tti", "uplink-capacity", "downlink-capacity", "write-buffer", "read-buffer"})
    f.push_back(shownWhen(integer(std::string("mkcp-opts.") + name, 0, 4294967295LL, "transport"), n, kcp));
  f.push_back(shownWhen(boolean("mkcp-opts.congestion", "false", "transport"), n, kcp));
  f.push_back(shownWhen(text("mkcp-opts.seed", {.section = "transport"}), n, kcp));
  f.push_back(shownWhen(
      choice("mkcp-opts.header", {"", "none", "srtp", "utp", "wechat-video", "dtls", "wireguard"}, "", "transport"),
      n, kcp));
  f.push_back(shownWhen(text("grpc-opts.grpc-user-agent", {.section = "advanced"}), n, grpc));
  for (const char* name : {"ping-interval", "max-connections", "min-streams", "max-streams"})
    f.push_back(shownWhen(integer(std::string("grpc-opts.") + name, 0, kIntMax), n, grpc));
  f.push_back(shownWhen(text("grpc-opts.grpc-service-name", {.section = "transport"}), n, grpc));
  // The path is a list for http but a single text for ws, h2 and xhttp, so its decoded value is an
  // array here and a string there.
  f.push_back(shownWhen(strings("http-opts.path", "transport"), n, http));
  f.push_back(shownWhen(text("http-opts.method", {.section = "transport"}), n, http));
  f.push_back(shownWhen(strings("http-opts.headers.Host", "transport"), n, http));
  f.push_back(shownWhen(text("h2-opts.path", {.section = "transport"}), n, h2));
  f.push_back(shownWhen(strings("h2-opts.host", "transport"), n, h2));
  f.push_back(shownWhen(text("xhttp-opts.path", {.section = "transport"}), n, xhttp));
  f.push_back(shownWhen(text("xhttp-opts.host", {.section = "transport"}), n, xhttp));
  f.push_back(shownWhen(choice("xhttp-opts.mode", {"", "auto", "packet-up", "stream-up", "stream-one"}, "", "transport"),
                        n, xhttp));
  f.push_back(choice("packet-encoding", {"", "xudp", "packetaddr"}, "", "transport"));
  return f;
}

// Each condition selects the protocols whose entry has the key, so a new protocol with TLS has to
// be considered at each of them.
Fields tlsBlock(P p) {
  const bool vless = p == P::vlessVision || p == P::vlessReality;
  const auto in = [p](std::initializer_list<P> list) {
    for (P q : list)
      if (q == p) return true;
    return false;
  };
  Fields f;
  // Only protocols that can run without TLS get the switch. It starts on for the two vless
  // variants and off for vmess, http and socks5.
  if (vless || in({P::vmess, P::http, P::socks5})) f.push_back(boolean("tls", vless ? "true" : "false", "tls"));
  if (vless || p == P::vmess) f.push_back(text("servername", {.section = "tls"}));
  // The server name is stored as "servername" for vless and vmess but as "sni" for this group.
  // socks5 gets neither.
  if (in({P::trojan, P::hysteria2, P::tuic, P::anyTls, P::http, P::trustTunnel, P::masque}))
    f.push_back(text("sni", {.section = "tls"}));
  f.push_back(boolean("skip-cert-verify", "false", "tls"));
  f.push_back(text("name-cert-verify", {.section = "tls"}));
  // This is the digest of a certificate, unlike "client-fingerprint" below, which names a browser
  // to imitate.
  if (p != P::masque) f.push_back(text("fingerprint", {.hint = "SHA-256", .section = "tls", .format = "fingerprint"}));
  if (!in({P::http, P::socks5, P::masque})) f.push_back(strings("alpn", "tls"));
  if (vless || in({P::vmess, P::trojan, P::anyTls, P::trustTunnel}))
    f.push_back(choice("client-fingerprint",
                       {"", "chrome", "firefox", "safari", "ios", "android", "edge", "360", "qq", "random", "randomized"},
                       p == P::vlessReality ? "chrome" : "", "tls"));
  // A Reality node cannot do without the public key. The short id may be empty or up to 16 hex
  // digits of even count.
  if (p == P::vlessReality) {
    f.push_back(text("reality-opts.public-key", {.required = true, .section = "tls", .format = "key32"}));
    f.push_back(text("reality-opts.short-id", {.section = "tls", .format = "short-id"}));
  }
  return f;
}

Fields tailBlock() {
  return {choice("ip-version", {"", "dual", "ipv4", "ipv6", "ipv4-prefer", "ipv6-prefer"}, "", "advanced"),
          boolean("tfo"), boolean("mptcp")};
}

Fields quicTuningBlock() {
  return {choice("bbr-profile", {"", "standard", "conservative", "aggressive"}, "", "advanced"),
          integer("cwnd", 0, kIntMax)};
}

// Used only where no other block brings this key; tuicBlock already has its own
// "congestion-controller", so adding this one there would list the key twice.
Fields congestionBlock() {
  return {choice("congestion-controller", {"", "cubic", "new_reno", "bbr"}, "", "advanced")};
}

// The add calls fix the field order. Cases that return have placed tailBlock themselves because
// QUIC tuning fields follow it; cases that break receive it after the switch. Mixing the two would
// add the tail twice or not at all.
Fields build(P p) {
  Fields f = head(p);
  switch (p) {
    case P::vlessVision:
    case P::vlessReality:
      add(f, vlessBlock()), add(f, udpBlock(p)), add(f, transportBlock(p)), add(f, tlsBlock(p));
      break;
    case P::trojan:
      add(f, passwordBlock()), add(f, udpBlock(p)), add(f, transportBlock(p)), add(f, tlsBlock(p));
      break;
    case P::vmess:
      add(f, vmessBlock()), add(f, udpBlock(p)), add(f, transportBlock(p)), add(f, tlsBlock(p));
      break;
    case P::hysteria2:
      add(f, passwordBlock()), add(f, hysteria2Block()), add(f, udpBlock(p)), add(f, tlsBlock(p));
      add(f, tailBlock()), add(f, quicTuningBlock());
      return f;
    case P::tuic:
      add(f, tuicBlock()), add(f, udpBlock(p)), add(f, tlsBlock(p)), add(f, tailBlock()), add(f, quicTuningBlock());
      return f;
    case P::shadowsocks:
      add(f, passwordBlock()), add(f, shadowsocksBlock()), add(f, udpBlock(p));
      break;
    case P::shadowsocksR:
      add(f, passwordBlock()), add(f, shadowsocksRBlock()), add(f, udpBlock(p));
      break;
    case P::socks5:
      add(f, account(p)), add(f, udpBlock(p)), add(f, tlsBlock(p));
      break;
    case P::http:
      add(f, account(p)), add(f, httpBlock()), add(f, tlsBlock(p));
      break;
    case P::snell:
      add(f, snellBlock()), add(f, udpBlock(p));
      break;
    case P::anyTls:
      add(f, passwordBlock()), add(f, anyTlsBlock()), add(f, udpBlock(p)), add(f, tlsBlock(p));
      break;
    case P::mieru:
      add(f, account(p)), add(f, mieruBlock()), add(f, udpBlock(p));
      break;
    case P::sudoku:
      add(f, sudokuBlock()), add(f, udpBlock(p));
      break;
    case P::masque:
      add(f, tunnelBlock(p)), add(f, masqueBlock()), add(f, udpBlock(p)), add(f, tlsBlock(p));
      add(f, tailBlock()), add(f, quicTuningBlock()), add(f, congestionBlock());
      return f;
    case P::trustTunnel:
      add(f, account(p)), add(f, trustTunnelBlock()), add(f, udpBlock(p)), add(f, tlsBlock(p));
      add(f, tailBlock()), add(f, quicTuningBlock()), add(f, congestionBlock());
      return f;
    case P::ssh:
      add(f, account(p)), add(f, sshBlock());
      break;
    case P::wireGuard:
      add(f, tunnelBlock(p)), add(f, wireGuardBlock()), add(f, udpBlock(p));
      break;
    // An unknown protocol still gets a usable list, since table holds one for each enum value.
    case P::unknown:
      add(f, udpBlock(p));
      break;
  }
  add(f, tailBlock());
  return f;
}

// The option value as the text a field decodes.
std::string fieldText(const NodeParameterField& field, const nlohmann::json& value, bool vmessTls) {
  // In vmess links this option is a word, not a boolean: "tls" becomes "true", and an empty text
  // or "none" becomes "false". Any other word goes on unchanged, and decode accepts or refuses it.
  if (vmessTls) {
    if (!value.is_string()) return jsonvalue::textOf(json(value));
    const auto& t = value.get_ref<const std::string&>();
    if (t == "tls") return "true";
    // Many vmess links write "none" for no TLS, as the link reading already treats it.
    if (t.empty() || t == "none") return "false";
    return t;
  }
  // Lists and objects are first written in editor form so that decode can parse them again:
  // ["h2","http/1.1"] becomes "h2,http/1.1".
  if (value.is_array() || value.is_object()) return field.encode(json(value));
  // Null becomes empty text, which decode answers with null for an optional field and with an
  // error for a required one.
  if (value.is_null()) return {};
  if (value.is_string()) return value.get<std::string>();
  return jsonvalue::textOf(json(value));
}

}  // namespace

// Built once, on the first call; C++ makes that initialisation thread-safe. The enum value is the
// array slot, so the values must stay below the size of kAllNodeProtocols. The returned reference
// remains valid, which lets fieldIndex store positions into the list.
const std::vector<NodeParameterField>& NodeParameterSchema::table(NodeProtocol protocol) {
  static const auto tables = [] {
    std::array<Fields, kAllNodeProtocols.size()> all;
    for (NodeProtocol p : kAllNodeProtocols) all[static_cast<std::size_t>(p)] = build(p);
    return all;
  }();
  return tables[static_cast<std::size_t>(protocol)];
}

// Returns a copy the caller may change; table gives the shared list without copying.
std::vector<NodeParameterField> NodeParameterSchema::fields(NodeProtocol protocol) { return table(protocol); }

// Maps a field key to its position in table(protocol). Building it calls table, which never calls
// back here, so the two static initialisers cannot wait on each other.
const std::unordered_map<std::string, std::size_t>& NodeParameterSchema::fieldIndex(NodeProtocol protocol) {
  static const auto indexes = [] {
    std::array<std::unordered_map<std::string, std::size_t>, kAllNodeProtocols.size()> all;
    for (NodeProtocol p : kAllNodeProtocols) {
      const auto& list = table(p);
      // emplace keeps the first position if a key should occur twice.
      for (std::size_t i = 0; i < list.size(); ++i) all[static_cast<std::size_t>(p)].emplace(list[i].key, i);
    }
    return all;
  }();
  return indexes[static_cast<std::size_t>(protocol)];
}

int NodeParameterSchema::port(NodeProtocol protocol) {
  switch (protocol) {
    case P::socks5: return 1080;
    case P::http: return 8080;
    case P::snell: return 8000;
    case P::mieru: return 2999;
    case P::ssh: return 22;
    case P::wireGuard: return 51820;
    default: return 443;
  }
}

QString NodeParameterSchema::label(NodeProtocol protocol) {
  switch (protocol) {
    case P::vlessVision: return QStringLiteral("VLESS / TLS / Vision");
    case P::vlessReality: return QStringLiteral("VLESS / Reality");
    case P::hysteria2: return QStringLiteral("Hysteria2");
    case P::shadowsocks: return QStringLiteral("Shadowsocks");
    case P::shadowsocksR: return QStringLiteral("ShadowsocksR");
    case P::wireGuard: return QStringLiteral("WireGuard");
    // The zelk:: prefix is needed because the member label hides the free function of the same
    // name.
    default: return zelk::label(protocol);
  }
}

const std::vector<NodeProtocol>& NodeParameterSchema::protocols() {
  // Leaves out the last element of kAllNodeProtocols, so the order of that array decides which
  // protocol is not offered.
  static const std::vector<NodeProtocol> list(kAllNodeProtocols.begin(), kAllNodeProtocols.end() - 1);
  return list;
}

// Follows the dotted key one object at a time, so "ws-opts.headers.Host" passes through two nested
// objects. A missing step, or one that is not an object, gives null, the same result as a stored
// null. The result is a copy.
json NodeParameterSchema::read(const json& map, std::string_view key) {
  const json* current = &map;
  for (std::string_view piece : text::split(key, '.')) {
    if (!current->is_object()) return nullptr;
    const auto it = current->find(std::string(piece));
    if (it == current->end()) return nullptr;
    current = &*it;
  }
  return *current;
}

void NodeParameterSchema::write(json& map, std::string_view key, const json& value) {
  // nlohmann values are deep copies, so nested maps are never shared with
  // another entry and can be changed in place on the way down.
  const auto pieces = text::split(key, '.');
  json* current = &map;
  for (std::size_t i = 0; i + 1 < pieces.size(); ++i) {
    // operator[] inserts a missing parent as null, and the next line turns that, or any other
    // value that is not an object, into an empty object. A scalar standing in the path is thus
    // replaced.
    json& next = (*current)[std::string(pieces[i])];
    if (!next.is_object()) next = json::object();
    current = &next;
  }
  const std::string last(pieces.back());
  // Null means "not set" and removes the last key only; the parent objects stay, even if they are
  // now empty.
  if (value.is_null())
    current->erase(last);
  else
    (*current)[last] = value;
}

// Changes the entry in place: settles the protocol, splits a combined plugin text, applies the
// known options in field order and finally removes keys that exclude each other. Options without a
// matching field are ignored. A refused value throws FormatError, and the fields written before it
// stay changed.
void NodeParameterSchema::applyLinkOptions(json& entry, const nlohmann::json& given) {
  const auto typeIt = entry.find("type");
  if (typeIt != entry.end() && !typeIt->is_string()) throw FormatError("Proxy entry \"type\" is not a text");
  const std::string type = typeIt == entry.end() ? std::string() : typeIt->get<std::string>();
  NodeProtocol protocol = nodeProtocolFromKeyUtf8(type);
  // Both vless variants share one type text, so the "reality-opts" object tells them apart. This
  // must happen before the table is chosen, because only the Reality table has the "reality-opts."
  // fields.
  if (type == "vless" && entry.contains("reality-opts")) protocol = NodeProtocol::vlessReality;

  static const nlohmann::json kNoOptions = nlohmann::json::object();
  // Anything but an object counts as no options. The hits below hold pointers into whatever this
  // points at, so patched is declared outside the branch that fills it.
  const nlohmann::json* options = given.is_object() ? &given : &kNoOptions;
  nlohmann::json patched;  // the options with the plugin text split, when it needs splitting
  if (protocol == NodeProtocol::shadowsocks) {
    const auto plugin = options->find("plugin");
    const std::string pluginText = plugin == options->end() ? std::string() : jsonvalue::textOf(json(*plugin));
    // The plugin name and its settings may arrive as one text. "obfs-local;obfs=http;obfs-host=h"
    // becomes plugin "obfs", "plugin-opts.mode" = "http" and "plugin-opts.host" = "h".
    if (pluginText.find(';') != std::string::npos) {
      patched = *options;
      const auto pieces = text::split(pluginText, ';');
      patched["plugin"] = pieces[0] == "obfs-local" ? std::string("obfs") : std::string(pieces[0]);
      for (std::size_t i = 1; i < pieces.size(); ++i) {
        const std::string_view piece = pieces[i];
        const std::size_t eq = piece.find('=');
        std::string name(piece.substr(0, eq));
        // A setting without "=" is a flag: in "v2ray-plugin;tls" the piece "tls" gives
        // "plugin-opts.tls" the text "true", which the boolean field decodes.
        const std::string value = eq == std::string_view::npos ? "true" : std::string(piece.substr(eq + 1));
        if (name == "obfs") name = "mode";
        else if (name == "obfs-host") name = "host";
        const std::string optionName = "plugin-opts." + name;
        // An option already present under the full name wins over the one inside the plugin text,
        // and of two equal names in that text the first wins.
        if (!patched.contains(optionName)) patched[optionName] = value;
      }
      options = &patched;
    }
  }

  // Links carry a handful of options against up to fifty fields: look the
  // options up in the field index, then apply them in field order.
  const auto& fields = table(protocol);
  const auto& index = fieldIndex(protocol);
  // Pairs of field position and option value. The pointers stay valid because the options are not
  // modified after this point.
  std::vector<std::pair<std::size_t, const nlohmann::json*>> hits;
  for (auto it = options->begin(); it != options->end(); ++it) {
    const auto found = index.find(it.key());
    if (found != index.end()) hits.emplace_back(found->second, &*it);
  }
  // The options iterate in alphabetical order, but the entry keeps insertion order. Sorting by
  // position makes new keys appear in field order, and the first error is that of the earliest
  // field. Positions are unique, so there are no ties.
  std::sort(hits.begin(), hits.end(), [](const auto& a, const auto& b) { return a.first < b.first; });

  for (const auto& [at, optionValue] : hits) {
    const NodeParameterField& field = fields[at];
    // Basic fields and keys starting with "_" are not taken from a link. The test for an empty key
    // must come before the access to its first character.
    if (field.section == "basic" || field.key.empty() || field.key[0] == '_') continue;
    const nlohmann::json& option = *optionValue;
    std::string value = fieldText(field, option, type == "vmess" && field.key == "tls");
    // The link reading upper-cases the mieru transport ("tcp" is common in links);
    // the choice check must not refuse what that reading accepted.
    if (type == "mieru" && field.key == "transport") value = text::toUpper(value);
    // Written directly because decoding an empty text would give null and remove the key, whereas
    // here it has to remain with an empty value.
    if (field.key == "encryption" && value == "none") {
      write(entry, field.key, std::string());
      continue;
    }
    // A "+" written raw in a query reaches us as a blank; base64 has no blanks,
    // so a key field reads them back as "+" instead of refusing the link.
    if (field.format == "key32" || field.format == "base64") {
      // Trimming comes first so that blanks at the ends disappear and only inner ones become "+":
      // " ab cd " turns into "ab+cd".
      std::string repaired(text::trim(value));
      for (char& c : repaired)
        if (c == ' ') c = '+';
      value = std::move(repaired);
    }
    // An optional option that is present but empty decodes to null, so it removes a value the
    // entry held before. Visibility is not consulted: an option is applied even if its controlling
    // field would hide it in the editor.
    write(entry, field.key, field.decode(value));
  }

  // A token marks the version 4 form, which has no uuid or password, so the two kinds of
  // credentials do not remain side by side.
  if (type == "tuic" && entry.contains("token")) {
    entry.erase("uuid");
    entry.erase("password");
  }
  if (type == "mieru") {
    const auto range = entry.find("port-range");
    // A port range takes the place of the single port. An empty or non-text range leaves the port
    // alone, so the entry does not lose it without a replacement.
    if (range != entry.end() && range->is_string() && !range->get_ref<const std::string&>().empty())
      entry.erase("port");
  }
}

}  // namespace zelk
