#include <gtest/gtest.h>

#include "core/text/base64_codec.h"
#include "core/text/format_error.h"
#include "core/text/uri_reader.h"
#include "features/nodes/models/node_parameter_codec.h"
#include "features/nodes/models/node_parameter_schema.h"
#include "features/nodes/services/node_link_parser.h"
#include "features/nodes/services/proxy_link_parser/proxy_link_parser.h"

namespace zelk {
namespace {

using P = NodeProtocol;
using ojson = nlohmann::ordered_json;

const std::string kUuid = "b831381d-6324-4d53-ad4f-8cda48b30811";
// 32 bytes, in the canonical forms the fields store.
const std::string kKey32 = base64::encode(std::string(32, '\x07'));
const std::string kKey32Url = base64::encodeUrlNoPad(std::string(32, '\x07'));

Node existing(P protocol, const QString& link, const QString& name = QStringLiteral("Mine")) {
  Node node;
  node.id = 1;
  node.name = name;
  node.protocol = protocol;
  node.link = link;
  return node;
}

NodeEditorValues freshValues(P protocol, const NodeEditorValues& changes) {
  NodeEditorValues values = NodeParameterCodec::values(protocol);
  for (const auto& [key, value] : changes) values[key] = value;
  return values;
}

// Builds a link, reads it back the way the program does (the shallow reader,
// then the editor values from the core entry) and returns those values.
NodeEditorValues readBack(P protocol, const NodeEditorValues& values, QString* linkOut = nullptr) {
  const QString link = NodeParameterCodec::build(protocol, values);
  if (linkOut) *linkOut = link;
  const ParsedNodeLink parsed = NodeLinkParser::parse(link);
  EXPECT_EQ(parsed.protocol, protocol) << link.toStdString();
  EXPECT_EQ(parsed.server.toStdString(), values.at("server"));
  EXPECT_EQ(std::to_string(parsed.port), values.at("port"));
  const Node node = existing(protocol, link, QString::fromStdString(values.at("name")));
  return NodeParameterCodec::values(protocol, &node);
}

// Every editable protocol from its initial values plus what is required: the
// link reads back to the same values. The few differences are readers'
// defaults for options the link leaves out (the same connection either way).
TEST(NodeParameterCodec, RoundTripsEveryProtocolFromInitialValues) {
  const struct {
    P protocol;
    NodeEditorValues required;
    NodeEditorValues readerDefaults;
  } rows[] = {
      {P::vlessVision, {{"uuid", kUuid}}, {{"packet-encoding", "xudp"}}},
      {P::vlessReality,
       {{"uuid", kUuid}, {"reality-opts.public-key", kKey32Url}},
       {{"packet-encoding", "xudp"}}},
      {P::trojan, {{"password", "pa:ss@w rd"}}, {{"sni", "node.example"}}},
      {P::vmess, {{"uuid", kUuid}}, {}},
      {P::hysteria2, {{"password", "secret"}}, {{"sni", "node.example"}}},
      {P::tuic, {{"uuid", kUuid}, {"password", "pw"}}, {}},
      {P::shadowsocks, {{"password", "pw/+="}}, {}},
      {P::shadowsocksR, {{"password", "pw"}}, {}},
      {P::socks5, {}, {}},
      {P::http, {}, {}},
      {P::snell, {{"psk", "psk"}}, {}},
      {P::anyTls, {{"password", "pw"}}, {}},
      {P::mieru, {{"username", "u"}, {"password", "p"}}, {}},
      {P::sudoku, {{"key", "k"}}, {}},
      {P::masque, {{"private-key", kKey32}, {"public-key", kKey32}, {"ip", "10.0.0.2/32"}}, {}},
      {P::trustTunnel, {{"username", "u"}, {"password", "p"}}, {}},
      {P::ssh, {{"username", "root"}, {"password", "p"}}, {}},
      {P::wireGuard, {{"private-key", kKey32}, {"public-key", kKey32}, {"ip", "10.0.0.2/32"}}, {}},
  };
  ASSERT_EQ(std::size(rows), NodeParameterSchema::protocols().size());
  for (const auto& row : rows) {
    SCOPED_TRACE(keyUtf8(row.protocol));
    NodeEditorValues input = freshValues(row.protocol, row.required);
    input["name"] = "Node 1 / 节点";
    input["server"] = "node.example";
    ASSERT_TRUE(NodeParameterCodec::errors(row.protocol, input).empty());
    QString link;
    NodeEditorValues expected = input;
    for (const auto& [key, value] : row.readerDefaults) expected[key] = value;
    EXPECT_EQ(readBack(row.protocol, input, &link), expected) << link.toStdString();
  }
}

std::string decodedVmess(const QString& link) {
  const std::string text = link.toStdString();
  return base64::decodeStrict(text.substr(8)).value();
}

ojson queryOf(const QString& link) { return NodeParameterCodec::linkOptions(link); }

TEST(NodeParameterCodec, NewTrojanNodeIsWrittenExactly) {
  NodeEditorValues values =
      freshValues(P::trojan, {{"name", "My Node"}, {"server", "192.0.2.1"}, {"password", "p@ss word"}});
  EXPECT_EQ(NodeParameterCodec::build(P::trojan, values).toStdString(),
            "trojan://p%40ss%20word@192.0.2.1:443?password=p%40ss+word&udp=true&network=tcp"
            "&skip-cert-verify=false&tfo=false&mptcp=false&type=tcp#My%20Node");
}

TEST(NodeParameterCodec, UnchangedOrRenamedNodeKeepsItsStoredLinkByteForByte) {
  const QString links[] = {
      // An alias scheme, odd parameter order and an unknown parameter: none of it is rewritten.
      QStringLiteral("hy2://secret@h.example:8443?zzz=1&obfs=salamander&obfs-password=x&insecure=1#Far"),
      QStringLiteral("trojan://pw@192.0.2.1:443?allowInsecure=1&type=ws&path=%2Fws#T"),
      // A ws link without "flow" opens with the flow unset, so it passes the
      // Vision rule and a rename leaves it alone.
      QStringLiteral("vless://%1@v.example:443?security=tls&type=ws&path=%2Fa&sni=v.example#V")
          .arg(QString::fromStdString(kUuid)),
      QStringLiteral("ss://YWVzLTEyOC1nY206cGFzcw@[2001:db8::1]:8388#S"),
  };
  for (const QString& link : links) {
    SCOPED_TRACE(link.toStdString());
    const P protocol = NodeLinkParser::parse(link).protocol;
    const Node node = existing(protocol, link);
    NodeEditorValues values = NodeParameterCodec::values(protocol, &node);
    ASSERT_TRUE(NodeParameterCodec::errors(protocol, values).empty());
    EXPECT_EQ(NodeParameterCodec::build(protocol, values, &node), link);
    values["name"] = "Another name";
    EXPECT_EQ(NodeParameterCodec::build(protocol, values, &node), link);
  }
}

TEST(NodeParameterCodec, ValuesComeFromTheEntryOrTheInitialText) {
  const QString link =
      QStringLiteral("vless://%1@V.Example:8443?security=tls&type=grpc&serviceName=svc&fp=firefox#Link name")
          .arg(QString::fromStdString(kUuid));
  const Node node = existing(P::vlessVision, link, QStringLiteral("Stored name"));
  const NodeEditorValues values = NodeParameterCodec::values(P::vlessVision, &node);
  EXPECT_EQ(values.at("name"), "Stored name");  // the node's name, not the link's
  EXPECT_EQ(values.at("server"), "v.example");
  EXPECT_EQ(values.at("port"), "8443");
  EXPECT_EQ(values.at("network"), "grpc");
  EXPECT_EQ(values.at("grpc-opts.grpc-service-name"), "svc");
  EXPECT_EQ(values.at("client-fingerprint"), "firefox");
  EXPECT_EQ(values.at("udp"), "true");
  EXPECT_EQ(values.at("flow"), "");  // not in the link: unset, not the new-node choice
  EXPECT_EQ(values.size(), NodeParameterSchema::fields(P::vlessVision).size());
  const NodeEditorValues fresh = NodeParameterCodec::values(P::vlessVision);
  EXPECT_EQ(fresh.at("flow"), "xtls-rprx-vision");
  EXPECT_EQ(fresh.at("name"), "");
  EXPECT_EQ(fresh.at("port"), "443");
}

TEST(NodeParameterCodec, HttpWithTlsOnPort443IsWrittenAsHttps) {
  const NodeEditorValues values = freshValues(P::http, {{"name", "H"},
                                                        {"server", "proxy.example"},
                                                        {"port", "443"},
                                                        {"tls", "true"},
                                                        {"sni", "proxy.example"}});
  QString link;
  EXPECT_EQ(readBack(P::http, values, &link), values);
  EXPECT_TRUE(link.startsWith(QStringLiteral("https://:@proxy.example?"))) << link.toStdString();
  const ParsedNodeLink parsed = NodeLinkParser::parse(link);
  EXPECT_EQ(parsed.port, 443);
  EXPECT_TRUE(parsed.tls);
  // Without credentials the empty user information is still written.
  const QString plain =
      NodeParameterCodec::build(P::socks5, freshValues(P::socks5, {{"name", "S"}, {"server", "h"}}));
  EXPECT_TRUE(plain.startsWith(QStringLiteral("socks5://:@h:1080?"))) << plain.toStdString();
}

TEST(NodeParameterCodec, ErrorsInFieldOrderThenCrossFieldRules) {
  const struct {
    const char* name;
    P protocol;
    NodeEditorValues changes;
    std::vector<std::pair<std::string, std::string>> expected;
  } rows[] = {
      {"vision over ws",
       P::vlessVision,
       {{"uuid", kUuid}, {"network", "ws"}},
       {{"flow", "Vision requires TCP + TLS / Vision 需要 TCP + TLS"}}},
      {"vision without tls",
       P::vlessVision,
       {{"uuid", kUuid}, {"tls", "false"}},
       {{"flow", "Vision requires TCP + TLS / Vision 需要 TCP + TLS"}}},
      {"vision over tcp and tls", P::vlessVision, {{"uuid", kUuid}}, {}},
      {"reality without tls",
       P::vlessReality,
       {{"uuid", kUuid}, {"reality-opts.public-key", kKey32Url}, {"tls", "false"}, {"flow", ""}},
       {{"tls", "Reality requires TLS / Reality 需要 TLS"}}},
      {"field messages first, in field order",
       P::vlessVision,
       {{"server", "[::1]"}, {"port", "0"}, {"network", "ws"}},
       {{"port", "Integer / 整数 1–65535"},
        {"uuid", "Required / 必填"},
        {"flow", "Vision requires TCP + TLS / Vision 需要 TCP + TLS"}}},
      {"port 65536 and a control character",
       P::trojan,
       {{"password", "p"},
        {"port", "65536"},
        {"server",
         "a\x01"
         "b"}},
       {{"port", "Integer / 整数 1–65535"}}},
      {"hidden fields are not checked", P::trojan, {{"password", "p"}, {"ws-opts.max-early-data", "x"}}, {}},
      {"sudoku padding",
       P::sudoku,
       {{"key", "k"}, {"padding-min", "50"}, {"padding-max", "10"}},
       {{"padding-max", "padding-max ≥ padding-min"}}},
      {"ssh without password or key",
       P::ssh,
       {{"username", "u"}},
       {{"password", "Password or private key required / 请填写密码或私钥"}}},
      {"snell v2 with udp",
       P::snell,
       {{"psk", "k"}, {"version", "2"}, {"udp", "true"}},
       {{"udp", "UDP requires Snell v3+ / UDP 需要 Snell v3 及以上"}}},
      {"masque h3-l4proxy with udp needs no ip",
       P::masque,
       {{"private-key", kKey32}, {"public-key", kKey32}, {"network", "h3-l4proxy"}},
       {{"udp", "h3-l4proxy does not support UDP / 此模式不支持 UDP"}}},
      {"masque without local ip",
       P::masque,
       {{"private-key", kKey32}, {"public-key", kKey32}},
       {{"ip", "Local IP required / 请填写本地 IP"}}},
      {"wireguard key of the wrong length",
       P::wireGuard,
       {{"private-key", base64::encode(std::string(31, 'k'))},
        {"public-key", kKey32},
        {"ipv6", "fd00::2/128"}},
       {{"private-key", "Invalid key32 / 格式无效"}}},
      {"wireguard without local ip",
       P::wireGuard,
       {{"private-key", kKey32}, {"public-key", kKey32}},
       {{"ip", "Local IP required / 请填写本地 IP"}}},
      {"ss-2022 key of 32 bytes for a 16-byte cipher",
       P::shadowsocks,
       {{"cipher", "2022-blake3-aes-128-gcm"}, {"password", base64::encode(std::string(32, 'k'))}},
       {{"password", "Base64 key: 16 bytes / Base64 密钥：16 字节"}}},
      {"ss-2022 two 16-byte keys",
       P::shadowsocks,
       {{"cipher", "2022-blake3-aes-128-gcm"},
        {"password",
         base64::encode(std::string(16, 'a')) + ":" + base64::encodeUrlNoPad(std::string(16, 'b'))}},
       {}},
      {"ss-2022 32-byte key",
       P::shadowsocks,
       {{"cipher", "2022-blake3-aes-256-gcm"}, {"password", base64::encode(std::string(32, 'k'))}},
       {}},
      {"ss-2022 empty password",
       P::shadowsocks,
       {{"cipher", "2022-blake3-chacha20-poly1305"}},
       {{"password", "Base64 key: 32 bytes / Base64 密钥：32 字节"}}},
      {"mieru port is not checked while a range is set",
       P::mieru,
       {{"username", "u"}, {"password", "p"}, {"port", "0"}, {"port-range", "2090-2099"}},
       {}},
      {"mieru port is checked without a range",
       P::mieru,
       {{"username", "u"}, {"password", "p"}, {"port", "0"}, {"port-range", "  "}},
       {{"port", "Integer / 整数 1–65535"}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    NodeEditorValues values = freshValues(row.protocol, {{"name", "N"}, {"server", "h.example"}});
    for (const auto& [key, value] : row.changes) values[key] = value;
    const NodeParameterErrors errors = NodeParameterCodec::errors(row.protocol, values);
    const std::vector<std::pair<std::string, std::string>> got(errors.begin(), errors.end());
    EXPECT_EQ(got, row.expected);
    if (!row.expected.empty()) {
      try {
        NodeParameterCodec::build(row.protocol, values);
        ADD_FAILURE() << "build accepted invalid values";
      } catch (const FormatError& error) {
        EXPECT_EQ(std::string(error.what()), row.expected[0].first + ": " + row.expected[0].second);
      }
    }
  }
}

TEST(NodeParameterCodec, RealityWritesSecurityKeyAndABareEmptyShortId) {
  const NodeEditorValues values = freshValues(
      P::vlessReality,
      {{"name", "R"}, {"server", "r.example"}, {"uuid", kUuid}, {"reality-opts.public-key", kKey32Url}});
  QString link;
  EXPECT_EQ(readBack(P::vlessReality, values, &link),
            freshValues(P::vlessReality, {{"name", "R"},
                                          {"server", "r.example"},
                                          {"uuid", kUuid},
                                          {"reality-opts.public-key", kKey32Url},
                                          {"packet-encoding", "xudp"}}));
  const std::string text = link.toStdString();
  EXPECT_NE(text.find("&security=reality&"), std::string::npos) << text;
  EXPECT_NE(text.find("&pbk=" + kKey32Url + "&sid&fp=chrome#R"), std::string::npos) << text;
}

TEST(NodeParameterCodec, VmessIsJsonInBase64) {
  const NodeEditorValues values = freshValues(P::vmess, {{"name", "VM 中"},
                                                         {"server", "2001:db8::7"},
                                                         {"uuid", kUuid},
                                                         {"network", "ws"},
                                                         {"ws-opts.path", "/vm?ed=2048"},
                                                         {"ws-opts.headers.Host", "cdn.example"},
                                                         {"tls", "true"},
                                                         {"servername", "sni.example"}});
  QString link;
  EXPECT_EQ(readBack(P::vmess, values, &link), values);
  const ojson json = ojson::parse(decodedVmess(link));
  EXPECT_EQ(json["v"], "2");
  EXPECT_EQ(json["ps"], "VM 中");
  EXPECT_EQ(json["add"], "2001:db8::7");
  EXPECT_EQ(json["port"], 443);
  EXPECT_EQ(json["id"], kUuid);
  EXPECT_EQ(json["aid"], 0);
  EXPECT_EQ(json["scy"], "auto");
  EXPECT_EQ(json["net"], "ws");
  EXPECT_EQ(json["tls"], "tls");
  EXPECT_EQ(json["sni"], "sni.example");
  EXPECT_EQ(json["path"], "/vm?ed=2048");
  EXPECT_EQ(json["host"], "cdn.example");
  EXPECT_EQ(json["ws-opts.path"], "/vm?ed=2048");
  // The schema keys come first, in field order; the VMess members follow.
  EXPECT_EQ(json.begin().key(), "uuid");

  const NodeEditorValues plain = freshValues(P::vmess, {{"name", "P"}, {"server", "h"}, {"uuid", kUuid}});
  const ojson noTls = ojson::parse(decodedVmess(NodeParameterCodec::build(P::vmess, plain)));
  EXPECT_EQ(noTls["tls"], "");
  EXPECT_EQ(noTls["net"], "tcp");
}

TEST(NodeParameterCodec, SsrWritesRemarksAndItsQueryAfterTheMainText) {
  const NodeEditorValues values = freshValues(P::shadowsocksR, {{"name", "SSR 名字"},
                                                                {"server", "192.0.2.9"},
                                                                {"port", "8388"},
                                                                {"password", "pw:x"},
                                                                {"obfs", "http_simple"},
                                                                {"obfs-param", "cdn.example"}});
  QString link;
  EXPECT_EQ(readBack(P::shadowsocksR, values, &link), values);
  const std::string main = base64::decodeAny(link.toStdString().substr(6)).value();
  const std::string prefix =
      "192.0.2.9:8388:origin:aes-128-cfb:http_simple:" + base64::encodeUrlNoPad("pw:x") + "/?";
  ASSERT_EQ(main.substr(0, prefix.size()), prefix);
  const auto query = UriReader::formPairs(main.substr(prefix.size()));
  const auto find = [&](const std::string& name) {
    for (const auto& [key, value] : query)
      if (key == name) return value;
    return std::string("<missing>");
  };
  EXPECT_EQ(find("remarks"), base64::encodeUrlNoPad("SSR 名字"));
  EXPECT_EQ(find("obfsparam"), base64::encodeUrlNoPad("cdn.example"));
  EXPECT_EQ(NodeLinkParser::parse(link).name, QStringLiteral("SSR 名字"));
  // Its main text is split at ":", so an IPv6 server cannot be written.
  NodeEditorValues v6 = values;
  v6["server"] = "[::1]";
  EXPECT_THROW(NodeParameterCodec::build(P::shadowsocksR, v6), FormatError);
}

TEST(NodeParameterCodec, TuicTokenIsVersionFourAndTheUserInformation) {
  const Node node = existing(P::tuic, QStringLiteral("tuic://tok@t.example:443?token=tok%2B1&alpn=h3#T"));
  const NodeEditorValues values = NodeParameterCodec::values(P::tuic, &node);
  EXPECT_EQ(values.at("_tuic-version"), "4");
  EXPECT_EQ(values.at("token"), "tok+1");
  const auto fields = NodeParameterSchema::fields(P::tuic);
  for (const auto& field : fields) {
    if (field.key == "uuid" || field.key == "password") {
      EXPECT_FALSE(field.visible(values)) << field.key;
    }
  }
  NodeEditorValues edited = values;
  edited["alpn"] = "h3,h2";
  const QString link = NodeParameterCodec::build(P::tuic, edited, &node);
  EXPECT_TRUE(link.startsWith(QStringLiteral("tuic://tok%2B1@t.example:443?"))) << link.toStdString();
  const Node saved = existing(P::tuic, link);
  EXPECT_EQ(NodeParameterCodec::values(P::tuic, &saved), edited);
}

TEST(NodeParameterCodec, MieruPortRangeWritesItsFirstPort) {
  NodeEditorValues values = freshValues(P::mieru, {{"name", "M"},
                                                   {"server", "m.example"},
                                                   {"username", "u"},
                                                   {"password", "p"},
                                                   {"port", "3000"},
                                                   {"port-range", "2090-2099"}});
  const QString link = NodeParameterCodec::build(P::mieru, values);
  EXPECT_TRUE(link.startsWith(QStringLiteral("mieru://u:p@m.example:2090?"))) << link.toStdString();
  EXPECT_FALSE(queryOf(link).contains("port"));
  const Node node = existing(P::mieru, link);
  const NodeEditorValues back = NodeParameterCodec::values(P::mieru, &node);
  EXPECT_EQ(back.at("port-range"), "2090-2099");
  EXPECT_EQ(back.at("port"), "2999");  // the entry holds no port while a range is set

  values["port-range"] = "";
  const QString single = NodeParameterCodec::build(P::mieru, values);
  EXPECT_TRUE(single.startsWith(QStringLiteral("mieru://u:p@m.example:3000?"))) << single.toStdString();
  EXPECT_EQ(queryOf(single).value("port-range", "<none>"), "<none>");
}

TEST(NodeParameterCodec, HttpUpgradeOpensAsWebSocketWithUpgrade) {
  const Node node = existing(
      P::vlessVision,
      QStringLiteral("vless://%1@u.example:443?security=tls&type=httpupgrade&path=%2Fup&host=cdn.example#U")
          .arg(QString::fromStdString(kUuid)));
  NodeEditorValues values = NodeParameterCodec::values(P::vlessVision, &node);
  EXPECT_EQ(values.at("network"), "ws");
  EXPECT_EQ(values.at("ws-opts.v2ray-http-upgrade"), "true");
  EXPECT_EQ(values.at("ws-opts.path"), "/up");
  EXPECT_EQ(values.at("ws-opts.headers.Host"), "cdn.example");
  values["ws-opts.path"] = "/up2";
  const QString link = NodeParameterCodec::build(P::vlessVision, values, &node);
  const ojson entry = ProxyLinkParser::parse("U", link.toStdString());
  EXPECT_FALSE(entry.contains("http-upgrade-opts")) << entry.dump();
  EXPECT_EQ(entry["network"], "ws");
  EXPECT_EQ(entry["ws-opts"]["path"], "/up2");
  EXPECT_EQ(entry["ws-opts"]["v2ray-http-upgrade"], true);
  EXPECT_EQ(entry["ws-opts"]["headers"]["Host"], "cdn.example");
}

TEST(NodeParameterCodec, OldParametersKeepTheirPlaceButDerivedOnesAreDropped) {
  const Node node =
      existing(P::trojan,
               QStringLiteral(
                   "trojan://pw@t.example:443?allowInsecure=1&custom=keep%20me&sni=old.example&udp=true#T"));
  NodeEditorValues values = NodeParameterCodec::values(P::trojan, &node);
  EXPECT_EQ(values.at("skip-cert-verify"), "true");
  values["sni"] = "new.example";
  const ojson options = queryOf(NodeParameterCodec::build(P::trojan, values, &node));
  EXPECT_FALSE(options.contains("allowInsecure"));
  ASSERT_TRUE(options.contains("custom"));
  EXPECT_EQ(options.begin().key(), "custom");
  EXPECT_EQ(options["custom"], "keep me");
  EXPECT_EQ(options["skip-cert-verify"], "true");
  EXPECT_EQ(options["sni"], "new.example");
}

TEST(NodeParameterCodec, ServerForms) {
  const struct {
    const char* server;
    const char* linkStart;
  } rows[] = {
      {"[::1]", "trojan://p@[::1]:443?"},
      {"2001:DB8::1", "trojan://p@[2001:db8::1]:443?"},
      {"  Host.Example ", "trojan://p@host.example:443?"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.server);
    const QString link = NodeParameterCodec::build(
        P::trojan, freshValues(P::trojan, {{"name", "T"}, {"server", row.server}, {"password", "p"}}));
    EXPECT_TRUE(link.startsWith(QString::fromUtf8(row.linkStart))) << link.toStdString();
    EXPECT_NO_THROW(NodeLinkParser::parse(link));
  }
  // Hosts no link can carry are refused instead of written unreadable.
  for (const char* bad : {"a:b",
                          "a\x01"
                          "b"}) {
    try {
      NodeParameterCodec::build(P::trojan,
                                freshValues(P::trojan, {{"name", "T"}, {"server", bad}, {"password", "p"}}));
      ADD_FAILURE() << "accepted " << bad;
    } catch (const FormatError& error) {
      EXPECT_EQ(std::string(error.what()), "server: Invalid server / 格式无效");
    }
  }
}

TEST(NodeParameterCodec, UnreadableOldLinksMakeValuesAndBuildRaise) {
  const struct {
    P protocol;
    const char* link;
  } rows[] = {
      {P::vmess, "vmess://bm90IGpzb24"},             // base64 of text that is no JSON
      {P::vmess, "vmess://%%%"},                     // no base64
      {P::shadowsocksR, "ssr://bm90IHNzcg"},         // too few fields
      {P::trojan, "trojan://pw@h:443?pcs=abc#pin"},  // a pin that is no SHA-256
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.link);
    const Node node = existing(row.protocol, QString::fromUtf8(row.link));
    EXPECT_THROW(NodeParameterCodec::values(row.protocol, &node), FormatError);
    NodeEditorValues values =
        freshValues(row.protocol, {{"name", "N"}, {"server", "h"}, {"uuid", kUuid}, {"password", "p"}});
    EXPECT_THROW(NodeParameterCodec::build(row.protocol, values, &node), FormatError);
  }
}

TEST(NodeParameterCodec, LinkOptionsOfEachLinkForm) {
  const ojson vmess = NodeParameterCodec::linkOptions(
      QStringLiteral("vmess://") +
      QString::fromStdString(base64::encodeUrlNoPad(R"({"z":1,"add":"h","ps":"n"})")));
  EXPECT_EQ(vmess.dump(), R"({"z":1,"add":"h","ps":"n"})");
  const std::string ssrMain = "h:1:origin:none:plain:" + base64::encodeUrlNoPad("p") + "/?b=2&a=1";
  EXPECT_EQ(NodeParameterCodec::linkOptions(QStringLiteral("ssr://") +
                                            QString::fromStdString(base64::encodeUrlNoPad(ssrMain)))
                .dump(),
            R"({"b":"2","a":"1"})");
  EXPECT_EQ(NodeParameterCodec::linkOptions(QStringLiteral("ss://Y2lwaGVyOnB3@h:notaport/?plugin=obfs%3Bx#n"))
                .dump(),
            R"({"plugin":"obfs;x"})");
  EXPECT_EQ(NodeParameterCodec::linkOptions(QStringLiteral(" trojan://p@h:1?a=1&b&a=3#x ")).dump(),
            R"({"a":"3","b":""})");
  EXPECT_THROW(NodeParameterCodec::linkOptions(QStringLiteral("vmess://WzFd")), FormatError);  // "[1]"
}

}  // namespace
}  // namespace zelk
