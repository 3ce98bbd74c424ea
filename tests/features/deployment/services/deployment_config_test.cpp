/*
 * These tests pin down how an Xray configuration is built from a DeploymentServer, edited one link
 * at a time, and read back from text. Builders are compared with exact JSON text, so the order of
 * members counts as much as their values. Edits start from a document the builder made or from a
 * small handwritten one, and either return new text or throw. State conflicts surface as
 * DeploymentStateError and unreadable input as FormatError, and the tests tell the two apart. The
 * last part covers sharing: routing rules derived from links, and the listeners, accounts and
 * metadata added for a device.
 */
#include <gtest/gtest.h>

#include "core/i18n/app_i18n.h"
#include "core/text/format_error.h"
#include "features/deployment/models/deployment_errors.h"
#include "features/deployment/services/deployment_config.h"
#include "features/deployment/services/deployment_sharing_routes.h"
#include "tests/features/deployment/support/deployment_fixtures.h"

namespace zelk {
namespace {

using Json = nlohmann::ordered_json;
using namespace deploymenttest;

// The listener expected at the head of a freshly built document, byte for byte. Its client list is
// empty because the test that uses it has no VLESS link. The key and short id must match those
// that readyServer() supplies.
const std::string kRealityListener =
    R"({"tag":"tarno-vless-reality","listen":"::","port":443,"protocol":"vless","settings":{"clients":[],)"
    R"("decryption":"none"},"streamSettings":{"network":"tcp","security":"reality","realitySettings":{"show":false,)"
    R"("dest":"www.example.com:443","xver":0,"serverNames":["www.example.com"],)"
    R"("privateKey":"dwdtCnMYpX08FsFyUbJmRd9ML4frwJkqsXf7pR25LCo","shortIds":["0a1b2c3d"]}},)"
    R"("sniffing":{"enabled":true,"destOverride":["http","tls","quic"]}})";
// A bare member without enclosing braces, so that it can follow other members of tlsSettings, as
// it does after "alpn" in the Hysteria listener.
const std::string kCertificates =
    R"("certificates":[{"certificateFile":"/usr/local/etc/xray/zelk-tls/current/cert.pem",)"
    R"("keyFile":"/usr/local/etc/xray/zelk-tls/current/key.pem"}])";
const std::string kOutbounds =
    R"("outbounds":[{"tag":"direct","protocol":"freedom"},{"tag":"block","protocol":"blackhole"}])";

// Returns deliberately unclosed text that stops inside the links array. A caller appends the links
// and then the closing brackets: "]}" ends the array and the metadata object, and one more "}"
// ends a whole document.
std::string tlsMetadata() {
  return R"({"version":1,"tls":{"name":"203.0.113.7","mode":"selfsigned","email":"","fingerprint":")" +
         std::string(64, 'a') + R"("},"links":[)";
}

// Fixes the language before each test, because several tests compare error messages with their
// English wording.
class DeploymentConfigTest : public testing::Test {
 protected:
  void SetUp() override { AppI18n::setActiveLanguage(QStringLiteral("en")); }
};

TEST_F(DeploymentConfigTest, FreshDocumentForOneTrojanLink) {
  DeploymentServer server = readyServer();
  const DeploymentLink trojan = makeLink(DeploymentProtocol::trojan, QStringLiteral("t1"), 8443);
  server.links = {trojan};
  const std::string expected =
      R"({"log":{"loglevel":"warning"},"inbounds":[)" + kRealityListener +
      R"(,{"tag":"zelk-t1","listen":"::","port":8443,"protocol":"trojan","settings":{"clients":[{"password":"t1"}]},)"
      R"("streamSettings":{"network":"tcp","security":"tls","tlsSettings":{)" +
      kCertificates + "}}}]," + kOutbounds + R"(,"zelk":)" + tlsMetadata() + trojan.toJson().dump() + "]}}";
  // Compares raw text instead of parsed values, so a changed member order or added whitespace
  // fails too.
  EXPECT_EQ(buildDeploymentConfig(server), expected);
}

// Nine links give eight listeners. The VLESS link joins the Reality listener at index 0 although
// it is second in the list; the others follow in the order in which their protocol and port first
// appear. m1 and m3 are both VMess on 9000, so they share index 1 and every later link has a
// listener of its own.
TEST_F(DeploymentConfigTest, ListenersPerKindAndPort) {
  DeploymentServer server = readyServer();
  DeploymentLink wg = makeLink(DeploymentProtocol::wireguard, QStringLiteral("w1"), 51820);
  wg.clientPublicKey = QStringLiteral("cpk=");
  wg.clientAddress = QStringLiteral("10.66.0.3");
  server.links = {makeLink(DeploymentProtocol::vmess, QStringLiteral("m1"), 9000),
                  makeLink(DeploymentProtocol::vless, QStringLiteral("v1")),
                  makeLink(DeploymentProtocol::vmessTls, QStringLiteral("m2"), 9443),
                  makeLink(DeploymentProtocol::vmess, QStringLiteral("m3"), 9000),
                  makeLink(DeploymentProtocol::hysteria2, QStringLiteral("h1"), 8443),
                  makeLink(DeploymentProtocol::https, QStringLiteral("s1"), 8444),
                  makeLink(DeploymentProtocol::ss, QStringLiteral("ss1"), 8388),
                  makeLink(DeploymentProtocol::socks5, QStringLiteral("k1"), 1080),
                  wg};
  const Json inbounds = buildDeploymentDocument(server)["inbounds"];
  // Stops the test on a wrong count, since indexing a const JSON array past its end is undefined
  // behaviour.
  ASSERT_EQ(inbounds.size(), 8u);
  EXPECT_EQ(inbounds[0]["settings"]["clients"].dump(),
            R"([{"id":"v1","email":"zelk-v1","flow":"xtls-rprx-vision"}])");
  EXPECT_EQ(
      inbounds[1].dump(),
      R"({"tag":"zelk-m1","listen":"::","port":9000,"protocol":"vmess","settings":{"clients":[{"id":"m1"},{"id":"m3"}]}})");
  EXPECT_EQ(inbounds[2]["tag"], "zelk-m2");
  EXPECT_EQ(inbounds[2]["streamSettings"]["security"], "tls");
  // Hysteria 2 is written as protocol "hysteria" with version 2, stated in both the settings and
  // the transport. Its "alpn" comes before the certificates.
  EXPECT_EQ(
      inbounds[3].dump(),
      R"({"tag":"zelk-h1","listen":"::","port":8443,"protocol":"hysteria","settings":{"version":2,)"
      R"("clients":[{"auth":"h1"}]},"streamSettings":{"network":"hysteria","hysteriaSettings":{"version":2},)"
      R"("security":"tls","tlsSettings":{"alpn":["h3"],)" +
          kCertificates + "}}}");
  EXPECT_EQ(inbounds[4]["streamSettings"]["tlsSettings"]["alpn"].dump(), R"(["http/1.1"])");
  EXPECT_EQ(inbounds[4]["settings"].dump(), R"({"accounts":[{"user":"zelk-s1","pass":"s1"}]})");
  // The Shadowsocks password appears twice: once for the listener itself and once in the client
  // list. Removing an account later has to deal with both places.
  EXPECT_EQ(
      inbounds[5]["settings"].dump(),
      R"({"method":"aes-128-gcm","password":"ss1","network":"tcp,udp","clients":[{"method":"aes-128-gcm","password":"ss1"}]})");
  EXPECT_EQ(inbounds[6]["settings"].dump(),
            R"({"accounts":[{"user":"zelk-k1","pass":"k1"}],"auth":"password","udp":true})");
  EXPECT_EQ(inbounds[7].dump(),
            R"({"tag":"zelk-w1","listen":"::","port":51820,"protocol":"wireguard","settings":{)"
            R"("secretKey":"dwdtCnMYpX08FsFyUbJmRd9ML4frwJkqsXf7pR25LCo=","peers":[{"publicKey":"cpk=",)"
            R"("allowedIPs":["10.66.0.3/32"]}],"mtu":1420}})");
  // With no shared link there is nothing to route, so the member is left out entirely instead of
  // being written empty.
  EXPECT_FALSE(buildDeploymentDocument(server).contains("routing"));
}

// Clears one key at a time, so each missing value is shown to be enough to stop the build. The
// only link is Trojan, which means the Reality keys are required even when no link uses that
// listener.
TEST_F(DeploymentConfigTest, NeedsRealityKeys) {
  for (auto clear : {&DeploymentServer::privateKey, &DeploymentServer::shortId}) {
    DeploymentServer server = readyServer();
    // The loop variable is a pointer to a data member, so this empties the chosen field of a fresh
    // server and leaves the other one filled.
    server.*clear = QString();
    server.links = {makeLink(DeploymentProtocol::trojan, QStringLiteral("t1"), 8443)};
    try {
      buildDeploymentConfig(server);
      ADD_FAILURE() << "built";
    } catch (const deployment::DeploymentStateError& error) {
      EXPECT_EQ(error.message(), "Reality keys have not been generated");
    }
  }
}

// One attempt to add a link whose credential is "new". A case has one of three outcomes: a changed
// inbounds array, an error message, or, when both of the last two fields are null, the input text
// returned as it was.
struct AddCase {
  const char* what;
  const char* inbounds;  // the document's listeners
  DeploymentProtocol protocol;
  int port;
  const char* expectedInbounds;  // nullptr: the text comes back unchanged
  const char* error;             // a state error's message
};
// GoogleTest finds this overload by argument type and uses it to show the parameter of a failing
// case; otherwise it would print the bytes of the struct.
void PrintTo(const AddCase& c, std::ostream* os) { *os << c.what; }

// Ports are matched by numeric value: the string "8443" equals 8443, while 9000.5 is not cut down
// to 9000 and so leads to a second listener. A lone Shadowsocks password must first be copied into
// a client list, or its existing user would be lost once the list is there. Accounts found under
// "users" stay there instead of moving to "clients".
const AddCase kAdds[] = {
    {"same_credential_is_unchanged",
     R"([{"tag":"x","port":"8443","protocol":"trojan","settings":{"clients":[{"password":"new"}]},"streamSettings":{"security":"tls"}}])",
     DeploymentProtocol::trojan, 8443, nullptr, nullptr},
    {"single_user_shadowsocks_becomes_a_list",
     R"([{"tag":"other","port":8388,"protocol":"shadowsocks","settings":{"method":"aes-128-gcm","password":"old"}}])",
     DeploymentProtocol::ss, 8388,
     R"([{"tag":"other","port":8388,"protocol":"shadowsocks","settings":{"method":"aes-128-gcm","password":"old",)"
     R"("clients":[{"method":"aes-128-gcm","password":"old"},{"method":"aes-128-gcm","password":"new"}]}}])",
     nullptr},
    {"users_member_is_kept", R"([{"port":9000,"protocol":"vmess","settings":{"users":[{"id":"a"}]}}])",
     DeploymentProtocol::vmess, 9000,
     R"([{"port":9000,"protocol":"vmess","settings":{"users":[{"id":"a"},{"id":"new"}]}}])", nullptr},
    {"other_network_cannot_be_managed",
     R"([{"port":9000,"protocol":"vmess","streamSettings":{"network":"ws"},"settings":{"clients":[]}}])",
     DeploymentProtocol::vmess, 9000, nullptr, "This listener cannot be managed by Zelk"},
    {"two_listeners_on_the_port", R"([{"port":9000,"protocol":"vmess"},{"port":"9000","protocol":"vmess"}])",
     DeploymentProtocol::vmess, 9000, nullptr, "Multiple listeners use this protocol and port"},
    {"fractional_port_is_another_port", R"([{"port":9000.5,"protocol":"vmess","settings":{"clients":[]}}])",
     DeploymentProtocol::vmess, 9000,
     R"([{"port":9000.5,"protocol":"vmess","settings":{"clients":[]}},)"
     R"({"tag":"zelk-new","listen":"::","port":9000,"protocol":"vmess","settings":{"clients":[{"id":"new"}]}}])",
     nullptr},
};

class Adds : public testing::TestWithParam<AddCase> {};

TEST_P(Adds, EditTheListener) {
  const AddCase& c = GetParam();
  DeploymentServer server = readyServer();
  // The text is compact, as dump() writes it, and puts networkShares before version, so the checks
  // below can tell whether existing metadata members were reordered.
  const std::string text =
      R"({"inbounds":)" + std::string(c.inbounds) + R"(,"zelk":{"networkShares":[],"version":1}})";
  DeploymentLink link = makeLink(c.protocol, QStringLiteral("new"), c.port);
  try {
    const std::string result = addDeploymentLinkToConfig(text, server, link);
    // Reached only when nothing was thrown, so a case that expected an error fails here and shows
    // the text it got instead.
    ASSERT_EQ(c.error, nullptr) << result;
    if (!c.expectedInbounds) {
      // The comparison covers the whole text, so adding an existing credential must not add tls or
      // links to the metadata either.
      EXPECT_EQ(result, text);
      return;
    }
    const Json document = Json::parse(result);
    EXPECT_EQ(document["inbounds"].dump(), c.expectedInbounds);
    // Other members of the metadata keep their place.
    EXPECT_EQ(document["zelk"].dump(), R"({"networkShares":[],"version":1,"tls":)" +
                                           Json::parse(tlsMetadata() + "]}")["tls"].dump() + R"(,"links":[)" +
                                           link.toJson().dump() + "]}");
  } catch (const deployment::DeploymentStateError& error) {
    // Guards the comparison below: an error in a case that expected none fails here with its
    // message.
    ASSERT_NE(c.error, nullptr) << error.what();
    EXPECT_EQ(error.message(), c.error);
  }
}

// The case name becomes part of the test name, so each must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(DeploymentConfig, Adds, testing::ValuesIn(kAdds),
                         [](const auto& info) { return std::string(info.param.what); });

// Two routes must give identical text: building with both links at once, and building with one and
// then adding the other. A difference in member order or metadata between the builder and the
// editor shows up here.
TEST_F(DeploymentConfigTest, AddToAFreshDocumentEqualsBuildingWithTheLink) {
  DeploymentServer server = readyServer();
  const DeploymentLink vless = makeLink(DeploymentProtocol::vless, QStringLiteral("v1"));
  const DeploymentLink socks = makeLink(DeploymentProtocol::socks5, QStringLiteral("k1"), 1080);
  server.links = {vless};
  const std::string first = buildDeploymentConfig(server);
  // The server still lists only the VLESS link at this point; the new one reaches the document
  // through the last argument.
  const std::string added = addDeploymentLinkToConfig(first, server, socks);
  server.links = {vless, socks};
  EXPECT_EQ(added, buildDeploymentConfig(server));
  // Adding the Reality account again changes nothing, metadata included.
  EXPECT_EQ(addDeploymentLinkToConfig(added, server, vless), added);
}

// Each removal starts again from the same three-link document, so no step depends on the result of
// an earlier one.
TEST_F(DeploymentConfigTest, RemovesAccounts) {
  DeploymentServer server = readyServer();
  const DeploymentLink socks = makeLink(DeploymentProtocol::socks5, QStringLiteral("k1"), 1080);
  const DeploymentLink http = makeLink(DeploymentProtocol::http, QStringLiteral("p1"), 8080);
  const DeploymentLink ss = makeLink(DeploymentProtocol::ss, QStringLiteral("ss1"), 8388);
  const DeploymentLink ss2 = makeLink(DeploymentProtocol::ss, QStringLiteral("ss2"), 8388);
  server.links = {socks, ss, ss2};
  Json document = buildDeploymentDocument(server);
  // An extra metadata member that the removal does not concern, used to see that rewriting the
  // links leaves it in place.
  document["zelk"]["networkShares"] = Json::array();

  // The last SOCKS5 account takes its listener with it; metadata keeps other members.
  Json removed = Json::parse(removeDeploymentLinkFromConfig(document.dump(), server, socks));
  // The document starts with three listeners: Reality, SOCKS5 and one Shadowsocks listener shared
  // by two accounts. Removing the SOCKS5 account leaves two listeners, and two of the three links.
  EXPECT_EQ(removed["inbounds"].size(), 2u);
  EXPECT_EQ(removed["zelk"]["links"].size(), 2u);
  EXPECT_TRUE(removed["zelk"].contains("networkShares"));

  // The first Shadowsocks account also loses the listener's own password.
  removed = Json::parse(removeDeploymentLinkFromConfig(document.dump(), server, ss));
  // Index 2 is the Shadowsocks listener, since SOCKS5 is still present in this copy. Only ss2
  // remains in the client list, and the top-level password, which belonged to ss1, is gone.
  EXPECT_EQ(
      removed["inbounds"][2]["settings"].dump(),
      R"({"method":"aes-128-gcm","network":"tcp,udp","clients":[{"method":"aes-128-gcm","password":"ss2"}]})");

  // An account that is not there changes only the metadata.
  const std::string absent = removeDeploymentLinkFromConfig(document.dump(), server, http);
  Json expected = document;
  EXPECT_EQ(Json::parse(absent)["inbounds"], expected["inbounds"]);

  // An HTTP listener without accounts cannot lose one.
  Json open = Json::parse(R"({"inbounds":[{"port":8080,"protocol":"http","settings":{}}]})");
  try {
    removeDeploymentLinkFromConfig(open.dump(), server, http);
    ADD_FAILURE() << "removed";
  } catch (const FormatError& error) {
    EXPECT_STREQ(error.what(), "Cannot revoke an account from an unauthenticated listener");
  }
  // Truncated text must surface as FormatError, not as the JSON library's own exception.
  EXPECT_THROW(removeDeploymentLinkFromConfig("{", server, http), FormatError);
}

TEST_F(DeploymentConfigTest, RefusesUnreadableDocuments) {
  // Valid JSON that is refused for its depth alone: forty arrays nested inside the top-level
  // object.
  const std::string deep = R"({"inbounds":[],"x":)" + std::string(40, '[') + std::string(40, ']') + "}";
  // The texts fail for different reasons: the top level is not an object, inbounds is missing,
  // inbounds is not an array, the text is not JSON, the nesting is too deep, or a string holds the
  // byte 0xFF, which cannot occur in UTF-8. They all give the same message.
  for (const std::string& text : {std::string("[]"), std::string("{}"), std::string(R"({"inbounds":{}})"),
                                  std::string("nope"), deep, std::string("{\"inbounds\":[\"\xff\"]}")}) {
    try {
      decodeDeploymentConfig(text);
      ADD_FAILURE() << text;
    } catch (const FormatError& error) {
      EXPECT_STREQ(error.what(), "Unable to read the remote Xray configuration");
    }
  }
  // A 2 MiB document of another tool reads.
  Json big = Json::parse(R"({"inbounds":[]})");
  // The 40 leaves room for the rest of the document. 2,097,112 filler characters and 26 bytes of
  // JSON around them make 2,097,138 bytes, 14 short of 2 MiB.
  big["other"] = std::string(2 * 1024 * 1024 - 40, 'x');
  EXPECT_NO_THROW(decodeDeploymentConfig(big.dump()));
}

// The document read is the one the JSON reader builds: the same values in
// the same order, a repeated name keeping its first place and last value.
TEST_F(DeploymentConfigTest, ReadsDocumentsAsTheJsonReaderDoes) {
  // The fourth text repeats "a" three times and must read as a, inbounds, b with a holding [3].
  // The others cover empty and nested containers, the largest unsigned 64-bit number, a repeated
  // name inside an array element, and escapes in both values and names.
  const char* texts[] = {
      R"({"inbounds":[]})",
      R"( {"log":{},"inbounds":[[],{},[[1,[2]],{"a":{"b":[null]}}]],"z":[]} )",
      R"({"inbounds":[{"port":443,"n":-12,"big":18446744073709551615,"f":1.5e3,"t":true,"f2":false}]})",
      R"({"a":1,"inbounds":[],"a":{"x":[1,2]},"b":2,"a":[3]})",
      R"({"inbounds":[{"tag":"x","settings":{"clients":[{"id":"u1"},{"id":"u2","id":"u3"}]},"tag":"y"}]})",
      "{\"inbounds\":[\"\\u00e9\\ud83d\\ude00\\n\\\"\",\"\xC3\xA9\"],\"\\u0061\":\"long text past the short "
      "form\"}",
  };
  for (const char* text : texts) {
    const Json expected = Json::parse(text);
    const Json read = decodeDeploymentConfig(text);
    EXPECT_EQ(read, expected) << text;
    // Equality alone is not enough: 1500 and 1500.0 compare equal as JSON numbers but are written
    // differently, so the text is compared as well.
    EXPECT_EQ(read.dump(), expected.dump()) << text;
  }
}

// A private key is accepted with or without its padding, and the public key comes back in the URL
// form of base64, with "_" and "-" and no padding.
TEST_F(DeploymentConfigTest, X25519PublicKey) {
  // RFC 7748, section 6.1, Alice.
  EXPECT_EQ(deploymentPublicKey(QStringLiteral("dwdtCnMYpX08FsFyUbJmRd9ML4frwJkqsXf7pR25LCo")),
            "hSDwCYkwp1R0i33ctD73Wg2_Og0mOBr066SpjqqbTmo");
  EXPECT_EQ(deploymentPublicKey(QStringLiteral("dwdtCnMYpX08FsFyUbJmRd9ML4frwJkqsXf7pR25LCo=")),
            "hSDwCYkwp1R0i33ctD73Wg2_Og0mOBr066SpjqqbTmo");
  // An empty key, one that is too short, one that is too long and one outside the base64 alphabet
  // are refused with the same message.
  for (const char* bad : {"", "dwdt", "dwdtCnMYpX08FsFyUbJmRd9ML4frwJkqsXf7pR25LCoAA", "!!!!"}) {
    try {
      deploymentPublicKey(QString::fromLatin1(bad));
      ADD_FAILURE() << bad;
    } catch (const FormatError& error) {
      EXPECT_STREQ(error.what(), "Invalid remote X25519 key");
    }
  }
}

// Recognising a listener and being able to manage it are separate questions. The protocol and
// security decide the kind, so VLESS without Reality has none. The transport or cipher then
// decides support: Reality over gRPC is recognised but not supported. WireGuard has no such
// transport check, so an odd network value does not matter.
TEST_F(DeploymentConfigTest, ListenerReaders) {
  struct Case {
    const char* listener;
    std::optional<DeploymentProtocol> kind;
    bool supported;
  };
  const Case cases[] = {
      {R"({"protocol":"vless","streamSettings":{"security":"reality"}})", DeploymentProtocol::vless, true},
      {R"({"protocol":"vless","streamSettings":{"security":"reality","network":"grpc"}})",
       DeploymentProtocol::vless, false},
      {R"({"protocol":"vless"})", std::nullopt, false},
      {R"({"protocol":"vmess","streamSettings":{"network":"raw"}})", DeploymentProtocol::vmess, true},
      {R"({"protocol":"http","streamSettings":{"security":"tls"}})", DeploymentProtocol::https, true},
      {R"({"protocol":"shadowsocks","settings":{"method":"chacha20-poly1305"}})", DeploymentProtocol::ss,
       false},
      {R"({"protocol":"hysteria","settings":{"version":2}})", DeploymentProtocol::hysteria2, false},
      {R"({"protocol":"hysteria","settings":{"version":2},"streamSettings":{"network":"hysteria"}})",
       DeploymentProtocol::hysteria2, true},
      {R"({"protocol":"wireguard","streamSettings":{"network":"x"}})", DeploymentProtocol::wireguard, true},
      {R"({"protocol":"dokodemo-door"})", std::nullopt, false},
  };
  for (const Case& c : cases) {
    const Json listener = Json::parse(c.listener);
    EXPECT_EQ(deploymentInboundProtocol(listener), c.kind) << c.listener;
    // Support is asked about a particular kind, so listeners without one skip this check.
    if (c.kind) {
      EXPECT_EQ(deploymentInboundSupported(listener, *c.kind), c.supported) << c.listener;
    }
  }
  const Json ss = Json::parse(R"({"settings":{"method":"aes-128-gcm","password":"p"}})");
  // A listener with only its own password and no client list still counts as having one account.
  EXPECT_EQ(deploymentInboundAccounts(ss, DeploymentProtocol::ss).size(), 1u);
  const Json nulls = Json::parse(R"({"settings":{"clients":null,"users":[null,{"id":"a"}]}})");
  // A null "clients" does not hide "users", and a null entry is read as an empty object, so the
  // list keeps its length.
  EXPECT_EQ(Json(deploymentInboundAccounts(nulls, DeploymentProtocol::vmess)).dump(), R"([{},{"id":"a"}])");
  // A credential of the wrong type is an error, while a missing one reads as an empty string, as
  // the SOCKS5 account without "pass" shows.
  EXPECT_THROW(deploymentAccountCredential(Json::parse(R"({"id":5})"), DeploymentProtocol::vmess),
               FormatError);
  EXPECT_EQ(deploymentAccountCredential(Json::parse(R"({"user":"u"})"), DeploymentProtocol::socks5), "");
}

// --- sharing routes ---

DeploymentLink sharedLink(DeploymentProtocol protocol, const char* uuid, int port, bool enabled = true) {
  DeploymentLink link = makeLink(protocol, QString::fromLatin1(uuid), port);
  // The device id is what makes a link shared; routing rules are derived from links that carry
  // one.
  link.egressDeviceId = QStringLiteral("dev-1");
  link.enabled = enabled;
  return link;
}

// Follows the rules through their life: none without shared links, one for each shared link, and
// none again after the links are gone.
TEST_F(DeploymentConfigTest, SharingRoutesFollowTheLinks) {
  DeploymentServer server = readyServer();
  server.links = {makeLink(DeploymentProtocol::trojan, QStringLiteral("t1"), 8443)};
  Json plain = buildDeploymentDocument(server);
  const Json before = plain;
  synchronizeSharingRoutes(plain, server.links);
  EXPECT_EQ(plain, before);  // nothing to route: untouched, no outbound added

  server.links = {sharedLink(DeploymentProtocol::vless, "v1", 443),
                  sharedLink(DeploymentProtocol::http, "p1", 8080, false)};
  Json document = buildDeploymentDocument(server);
  // The VLESS link sits in the common Reality listener, so its rule picks it out by account
  // e-mail. The HTTP link is picked out by the tag of its own listener. The enabled link leads to
  // the device's outbound, and the disabled one to the blackhole instead of losing its rule and
  // falling through to a direct exit.
  EXPECT_EQ(
      document["routing"].dump(),
      R"({"rules":[{"type":"field","ruleTag":"zelk-sharing-link-v1","user":["zelk-v1"],"outboundTag":"zelk-share-out-dev-1"},)"
      R"({"type":"field","ruleTag":"zelk-sharing-link-p1","inboundTag":["zelk-p1"],"outboundTag":"zelk-sharing-block"}]})");
  EXPECT_EQ(document["outbounds"].back().dump(), R"({"tag":"zelk-sharing-block","protocol":"blackhole"})");

  // Removing the last shared link removes its rule and keeps the blackhole.
  synchronizeSharingRoutes(document, {});
  EXPECT_EQ(document["routing"].dump(), R"({"rules":[]})");
  EXPECT_EQ(document["outbounds"].size(), 3u);

  // A shared link needs a listener of its own.
  server.links = {sharedLink(DeploymentProtocol::http, "p1", 8080),
                  makeLink(DeploymentProtocol::http, QStringLiteral("p2"), 8080)};
  // p2 is not shared but uses the same port as p1. An HTTP rule selects the whole listener, so it
  // would send p2's traffic to the device as well; the build refuses instead.
  try {
    buildDeploymentDocument(server);
    ADD_FAILURE() << "built";
  } catch (const deployment::DeploymentStateError& error) {
    EXPECT_EQ(error.message(), "Shared-network links require a dedicated port");
  }
  Json empty = Json::parse(R"({"inbounds":[]})");
  // A rule needs a listener to refer to, so a shared link absent from the document is an error.
  EXPECT_THROW(synchronizeSharingRoutes(empty, {sharedLink(DeploymentProtocol::http, "p1", 8080)}),
               deployment::DeploymentStateError);
}

// Shares are prepared on the output of the previous call, which is how repeated calls, a second
// device and a damaged document are tested.
TEST_F(DeploymentConfigTest, PrepareNetworkShare) {
  DeploymentServer server = readyServer();
  server.links = {makeLink(DeploymentProtocol::vless, QStringLiteral("v1"))};
  const std::string config = buildDeploymentConfig(server);
  const auto [text, share] =
      prepareNetworkShare(config, server, QStringLiteral("dev-1"), QStringLiteral("PC"),
                          QStringLiteral("11111111-2222-4333-8444-555555555555"));
  // The existing Reality listener on 443 is reused as the entry point, so the only listener added
  // is the local probe. The public key is derived from the server's private key.
  EXPECT_EQ(share.port, 443);
  EXPECT_EQ(share.probePort, 42000);
  EXPECT_EQ(share.publicKey, "hSDwCYkwp1R0i33ctD73Wg2_Og0mOBr066SpjqqbTmo");
  EXPECT_EQ(share.shortId, "0a1b2c3d");
  EXPECT_EQ(share.sni, "www.example.com");
  const Json document = Json::parse(text);
  ASSERT_EQ(document["inbounds"].size(), 2u);
  // One client was there for v1; the share adds two more.
  EXPECT_EQ(document["inbounds"][0]["settings"]["clients"].size(), 3u);
  // The probe listens on the loopback address only and forwards to a host name made from the
  // device id.
  EXPECT_EQ(document["inbounds"][1].dump(),
            R"({"tag":"zelk-share-probe-dev-1","listen":"127.0.0.1","port":42000,"protocol":"dokodemo-door",)"
            R"("settings":{"address":"dev-1.health.zelk.invalid","port":80,"network":"tcp"}})");
  EXPECT_EQ(document["routing"]["rules"].size(), 3u);
  EXPECT_EQ(document["zelk"]["networkShares"][0], share.toJson());

  // Again for the same device: the same entry, the text unchanged.
  const auto again = prepareNetworkShare(text, server, QStringLiteral("dev-1"), QStringLiteral("PC"),
                                         QStringLiteral("other"));
  // The new identifier "other" is ignored because the device already has an entry, which makes a
  // repeated call harmless to existing clients.
  EXPECT_EQ(again.first, text);
  EXPECT_EQ(again.second, share);

  // A second device: next probe port, its rules first.
  const auto second = prepareNetworkShare(text, server, QStringLiteral("dev-2"), QStringLiteral("Laptop"),
                                          QStringLiteral("u2"));
  EXPECT_EQ(second.second.probePort, 42001);
  const Json rules = Json::parse(second.first)["routing"]["rules"];
  // Three rules for each of two devices. The new device's rules go to the front, so those of dev-1
  // now start at index 3.
  ASSERT_EQ(rules.size(), 6u);
  EXPECT_EQ(rules[0]["ruleTag"], "zelk-share-probe-dev-2-client");
  EXPECT_EQ(rules[3]["ruleTag"], "zelk-share-probe-dev-1-client");

  // Without a Reality listener an entry listener is made on the first free port from 24443.
  const std::string other = R"({"inbounds":[{"port":24443,"protocol":"socks"}]})";
  const auto made =
      prepareNetworkShare(other, server, QStringLiteral("dev-3"), QStringLiteral("X"), QStringLiteral("u3"));
  // Port 24443 is already taken by the SOCKS listener, so the search moves on to 24444.
  EXPECT_EQ(made.second.port, 24444);
  EXPECT_EQ(Json::parse(made.first)["inbounds"][1]["tag"], "zelk-share-entry-dev-3");

  // The device's account gone from the document.
  Json broken = document;
  // The metadata still records the share while its accounts are gone. The call reports this
  // mismatch instead of returning an entry that could not connect.
  broken["inbounds"][0]["settings"]["clients"] = Json::array();
  EXPECT_THROW(prepareNetworkShare(broken.dump(), server, QStringLiteral("dev-1"), QStringLiteral("PC"),
                                   QStringLiteral("u")),
               deployment::DeploymentStateError);
  // The id becomes part of listener tags and of a host name, so an empty id, underscores, spaces
  // and shell characters are refused before anything is edited.
  for (const char* id : {"", "dev_1", "a b", "$(x)"}) {
    EXPECT_THROW(prepareNetworkShare(config, server, QString::fromLatin1(id), QStringLiteral("PC"),
                                     QStringLiteral("u")),
                 FormatError)
        << id;
  }
}

TEST_F(DeploymentConfigTest, SharingNeedsARecentXray) {
  const struct {
    const char* output;
    bool supported;
  } cases[] = {{"Xray 26.3.27 (Xray, Penetrates Everything.)", true},
               {"Xray 26.3.26 (x)", false},
               {"Xray 25.12.31", false},
               {"Xray 27.0.0", true},
               {"xray version unknown", false},
               {"", false}};
  for (const auto& c : cases) {
    EXPECT_EQ(supportsNetworkSharing(QString::fromLatin1(c.output)), c.supported) << c.output;
  }
}

}  // namespace
}  // namespace zelk
