/*
 * Checks share links in both directions. Each row of a table goes through
 * DeploymentServer::linkFor, the text is compared character for character, and then NodeLinkParser
 * and ProxyLinkParser must recover the row's values from that same text. Two further tests cover
 * the links that linkFor must refuse and the way a link's name is written after the "#". The
 * fixtures' readyServer and makeLink supply the starting state, and a test changes only the fields
 * its case depends on. The language is set through AppI18n rather than passed to linkFor, so tests
 * that compare messages set it first.
 */
#include <gtest/gtest.h>

#include "core/i18n/app_i18n.h"
#include "features/deployment/models/deployment_errors.h"
#include "features/nodes/services/node_link_parser.h"
#include "features/nodes/services/proxy_link_parser/proxy_link_parser.h"
#include "tests/features/deployment/support/deployment_fixtures.h"

namespace zelk {
namespace {

using Json = nlohmann::ordered_json;
using namespace deploymenttest;

const char kU[] = "5f0b7a9e-1c2d-4e3f-8a9b-0c1d2e3f4a5b";
// Has to equal the certificate fingerprint that readyServer provides, because the pinned rows
// expect it as pinSHA256 and nothing in the golden test sets it.
const std::string kPin(64, 'a');
// Standard base64 with "/", "+" and "=".
const char kClientKey[] = "yMnKy8zNzs/Q0dLT1NXW19jZ2tvc3d7f4OHi4+Tl5uc=";

// One link to build, the exact text expected for it, and the values the parsers must read back.
struct GoldenLinkCase {
  const char* what;
  DeploymentProtocol protocol;
  // Holds the Shadowsocks password too: that row passes "p>?~x" here and expects it back as the
  // credential.
  const char* uuid;
  // 0 is a case of its own: the link must then come out with port 443.
  int port;
  const char* name;
  const char* connection;  // JSON overrides, or empty
  // Null keeps the host from readyServer, which is 203.0.113.7.
  const char* host;
  std::string link;
  // Read back by the proxy-entry translation: the credential member and its value, the sni member.
  const char* credentialKey;
  std::string credential;
  // Null means the sni is not checked at all, not that it must be absent.
  const char* sniKey;
  std::string sni;
  bool pinned;
};
// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// GoldenLinkCase. Without it a failing case would be printed as raw bytes.
void PrintTo(const GoldenLinkCase& c, std::ostream* os) { *os << c.what; }

const std::string kU2 = kU;

// Neighbouring rows differ in one rule. Port 80 is left out for http but 443 is kept, while https
// leaves out 443. An IPv6 host gets brackets in the hysteria2 address, yet in its sni the colons
// are escaped instead, so 2001:db8::7 becomes 2001%3Adb8%3A%3A7. The WireGuard private key stands
// before the "@", so its "/", "+" and "=" become %2F, %2B and %3D. The name "50%" ends up as
// "50%25". The connection JSON of a link can replace the sni, short id or TLS mode for that link
// alone.
const GoldenLinkCase kGoldenLinks[] = {
    {"vless_reality_keeps_443_and_server_sni", DeploymentProtocol::vless, kU, 0, "Tokyo 东京 1", "", nullptr,
     "vless://" + kU2 +
         "@203.0.113.7:443?encryption=none&type=tcp&security=reality&fp=chrome&sni=www.example.com"
         "&flow=xtls-rprx-vision&pbk=hSDwCYkwp1R0i33ctD73Wg2_Og0mOBr066SpjqqbTmo&sid=0a1b2c3d"
         "#Tokyo%20%E4%B8%9C%E4%BA%AC%201",
     "uuid", kU2, "servername", "www.example.com", false},
    {"vless_reality_sni_override", DeploymentProtocol::vless, kU, 8443, "r",
     R"({"sni":"cdn.example.org","shortId":"ff"})", nullptr,
     "vless://" + kU2 +
         "@203.0.113.7:8443?encryption=none&type=tcp&security=reality&fp=chrome&sni=cdn.example.org"
         "&flow=xtls-rprx-vision&pbk=hSDwCYkwp1R0i33ctD73Wg2_Og0mOBr066SpjqqbTmo&sid=ff#r",
     "uuid", kU2, "servername", "cdn.example.org", false},
    {"vless_tls_self_signed_pinned_by_host", DeploymentProtocol::vlessTls, kU, 8443, "vt", "", nullptr,
     "vless://" + kU2 +
         "@203.0.113.7:8443?encryption=none&type=tcp&security=tls&fp=chrome&sni=203.0.113.7&pinSHA256=" +
         kPin + "#vt",
     "uuid", kU2, "servername", "203.0.113.7", true},
    {"trojan_acme_not_pinned", DeploymentProtocol::trojan, kU, 443, "t",
     R"({"tlsMode":"acme","tlsName":"n.example.com"})", nullptr,
     "trojan://" + kU2 + "@203.0.113.7:443?sni=n.example.com#t", "password", kU2, "sni", "n.example.com",
     false},
    {"trojan_existing_without_name_has_bare_sni", DeploymentProtocol::trojan, kU, 8443, "t",
     R"({"tlsMode":"existing"})", nullptr, "trojan://" + kU2 + "@203.0.113.7:8443?sni#t", "password", kU2,
     nullptr, "", false},
    {"shadowsocks_url_safe_without_padding", DeploymentProtocol::ss, "p>?~x", 8388, "s s", "", nullptr,
     "ss://YWVzLTEyOC1nY206cD4_fng@203.0.113.7:8388#s%20s", "password", "p>?~x", nullptr, "", false},
    {"socks5", DeploymentProtocol::socks5, kU, 1080, "50%", "", nullptr,
     "socks5://zelk-" + kU2 + ":" + kU2 + "@203.0.113.7:1080#50%25", "password", kU2, nullptr, "", false},
    {"http_default_port_left_out", DeploymentProtocol::http, kU, 80, "h", "", nullptr,
     "http://zelk-" + kU2 + ":" + kU2 + "@203.0.113.7#h", "password", kU2, nullptr, "", false},
    {"http_on_443_keeps_port", DeploymentProtocol::http, kU, 443, "h", "", nullptr,
     "http://zelk-" + kU2 + ":" + kU2 + "@203.0.113.7:443#h", "password", kU2, nullptr, "", false},
    {"https_default_port_left_out", DeploymentProtocol::https, kU, 443, "hs", "", nullptr,
     "https://zelk-" + kU2 + ":" + kU2 + "@203.0.113.7?sni=203.0.113.7&pinSHA256=" + kPin + "#hs", "password",
     kU2, "sni", "203.0.113.7", true},
    {"hysteria2_ipv6_bracketed", DeploymentProtocol::hysteria2, kU, 8443, "hy", "", "2001:db8::7",
     "hysteria2://" + kU2 + "@[2001:db8::7]:8443?sni=2001%3Adb8%3A%3A7&pinSHA256=" + kPin + "#hy", "password",
     kU2, "sni", "2001:db8::7", true},
    {"wireguard_keys_escaped", DeploymentProtocol::wireguard, kU, 51820, "wg", "", nullptr,
     "wireguard://yMnKy8zNzs%2FQ0dLT1NXW19jZ2tvc3d7f4OHi4%2BTl5uc%3D@203.0.113.7:51820"
     "?public-key=hSDwCYkwp1R0i33ctD73Wg2%2FOg0mOBr066SpjqqbTmo%3D&ip=10.66.0.9&mtu=1420"
     "&allowed-ips=0.0.0.0%2F0&udp=1#wg",
     "private-key", kClientKey, nullptr, "", false},
    {"vmess_ipv6_host_unbracketed_name_plain", DeploymentProtocol::vmess, kU, 8080, "东京 vm", "",
     "2001:db8::7",
     "vmess://"
     "eyJ2IjoiMiIsInBzIjoi5Lic5LqsIHZtIiwiYWRkIjoiMjAwMTpkYjg6OjciLCJwb3J0IjoiODA4MCIsImlkIjoiNWYwYjdhOWUtMWM"
     "y"
     "ZC00ZTNmLThhOWItMGMxZDJlM2Y0YTViIiwiYWlkIjoiMCIsInNjeSI6ImF1dG8iLCJuZXQiOiJ0Y3AiLCJ0eXBlIjoibm9uZSIsInR"
     "scyI6"
     "IiIsInNuaSI6IiJ9",
     "uuid", kU2, nullptr, "", false},
    {"vmess_tls_pinned", DeploymentProtocol::vmessTls, kU, 8443, "vt", "", nullptr,
     "vmess://"
     "eyJ2IjoiMiIsInBzIjoidnQiLCJhZGQiOiIyMDMuMC4xMTMuNyIsInBvcnQiOiI4NDQzIiwiaWQiOiI1ZjBiN2E5ZS0xYzJkLTRlM2Y"
     "t"
     "OGE5Yi0wYzFkMmUzZjRhNWIiLCJhaWQiOiIwIiwic2N5IjoiYXV0byIsIm5ldCI6InRjcCIsInR5cGUiOiJub25lIiwidGxzIjoidGx"
     "zIiwic25p"
     "IjoiMjAzLjAuMTEzLjciLCJwaW5TSEEyNTYiOiJhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWF"
     "hYWFhYWFh"
     "YWFhYWFhYWFhIn0=",
     "uuid", kU2, "servername", "203.0.113.7", true},
};

class GoldenLinks : public testing::TestWithParam<GoldenLinkCase> {
 protected:
  void SetUp() override { AppI18n::setActiveLanguage(QStringLiteral("en")); }
};

TEST_P(GoldenLinks, WrittenExactlyAndReadBack) {
  const GoldenLinkCase& c = GetParam();
  DeploymentServer server = readyServer();
  if (c.host) server.host = QString::fromUtf8(c.host);
  DeploymentLink link = makeLink(c.protocol, QString::fromUtf8(c.uuid), c.port);
  link.name = QString::fromUtf8(c.name);
  // makeLink does not supply these two. Without them a WireGuard link cannot be exported, as the
  // refusal test shows.
  if (c.protocol == DeploymentProtocol::wireguard) {
    link.clientPrivateKey = QString::fromLatin1(kClientKey);
    link.clientAddress = QStringLiteral("10.66.0.9");
  }
  // The first character decides: an empty string is skipped, since Json::parse would throw on it.
  if (*c.connection) link.connection = Json::parse(c.connection);
  server.links = {link};
  const QString text = server.linkFor(link);
  EXPECT_EQ(text.toStdString(), c.link);

  const ParsedNodeLink parsed = NodeLinkParser::parse(text);
  const std::string host = c.host ? c.host : "203.0.113.7";
  EXPECT_EQ(parsed.server.toStdString(), host);
  // Where the link leaves the port out, as http does for 80, the parser has to fill it in from the
  // scheme.
  EXPECT_EQ(parsed.port, c.port == 0 ? 443 : c.port);
  EXPECT_EQ(parsed.name, link.name);

  // The second reader starts from the text alone as well, so it catches a link that is written as
  // expected but translates into a wrong proxy entry.
  const Json entry = ProxyLinkParser::parse(link.name.toStdString(), text.toStdString());
  EXPECT_EQ(entry.value("server", ""), host) << entry.dump();
  EXPECT_EQ(entry.value("port", 0), c.port == 0 ? 443 : c.port) << entry.dump();
  EXPECT_EQ(entry.value(c.credentialKey, ""), c.credential) << entry.dump();
  if (c.sniKey) {
    EXPECT_EQ(entry.value(c.sniKey, ""), c.sni) << entry.dump();
  }
  // value() returns "" for a missing member, so an unpinned row passes when the entry has no
  // fingerprint.
  EXPECT_EQ(entry.value("fingerprint", ""), c.pinned ? kPin : "") << entry.dump();
}

// The row's label becomes part of the test name, so it must be unique and use only ASCII letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(DeploymentShareLink, GoldenLinks, testing::ValuesIn(kGoldenLinks),
                         [](const auto& info) { return std::string(info.param.what); });

TEST(DeploymentShareLink, RefusesWhatCannotBeExported) {
  AppI18n::setActiveLanguage(QStringLiteral("zh"));
  DeploymentServer server = readyServer();
  DeploymentLink unavailable = makeLink(DeploymentProtocol::vmess, QString::fromLatin1(kU), 8080);
  unavailable.shareUnavailable = true;
  // Comes straight from makeLink, without the client key and address that the golden test adds.
  const DeploymentLink keyless = makeLink(DeploymentProtocol::wireguard, QString::fromLatin1(kU), 51820);
  for (const DeploymentLink& link : {unavailable, keyless}) {
    try {
      server.linkFor(link);
      // Reached only if linkFor returned; without it a link that was exported after all would pass
      // unnoticed.
      ADD_FAILURE() << "exported";
    } catch (const deployment::DeploymentStateError& error) {
      // This message is expected in English although zh is active, while the certificate message
      // below is expected in Chinese.
      EXPECT_EQ(error.message(), "This remote account does not contain enough information to export a link");
    }
  }
  server.tlsFingerprint = QString(64, QLatin1Char('A'));  // upper case is no pin
  try {
    // Trojan is used because its link carries the pin, so an unusable fingerprint has to stop the
    // export.
    server.linkFor(makeLink(DeploymentProtocol::trojan, QString::fromLatin1(kU), 8443));
    ADD_FAILURE() << "exported";
  } catch (const deployment::DeploymentStateError& error) {
    EXPECT_EQ(error.message(), "请先完成证书部署");
  }
  // A malformed override fails like a malformed record.
  DeploymentLink broken = makeLink(DeploymentProtocol::vless, QString::fromLatin1(kU));
  // The port is the string "443" instead of a number. The expected type is FormatError, not the
  // DeploymentStateError of the cases above.
  broken.connection = Json{{"port", "443"}};
  EXPECT_THROW(server.linkFor(broken), FormatError);
}

TEST(DeploymentShareLink, FragmentKeepsEscapesAndEncodesTheRest) {
  DeploymentServer server = readyServer();
  DeploymentLink link = makeLink(DeploymentProtocol::trojan, QString::fromLatin1(kU), 8443);
  // Same mode and name as the unpinned Trojan row, so the link does not depend on a fingerprint
  // and only the name varies.
  server.tlsMode = QStringLiteral("acme");
  server.tlsName = QStringLiteral("n.example.com");
  // A valid escape is normalized, not escaped again: %2f stays an escape but becomes %2F, while
  // %41%7e turns into the plain "A~". A "%" without two hex digits after it is literal text, so
  // "100%" gives "100%25" and "%zz" gives "%25zz". The last row lists punctuation that passes
  // through untouched.
  const struct {
    const char* name;
    const char* fragment;
  } cases[] = {
      {"a%2fb", "a%2Fb"},
      {"%41%7e", "A~"},
      {"100%", "100%25"},
      {"%zz", "%25zz"},
      {"a#b\"<>`\n", "a%23b%22%3C%3E%60%0A"},
      {"ok:@/?!$&'()*+,;=", "ok:@/?!$&'()*+,;="},
  };
  for (const auto& c : cases) {
    link.name = QString::fromUtf8(c.name);
    const QString text = server.linkFor(link);
    // Cuts at the first "#". A "#" inside the name must therefore arrive as %23, and if no "#"
    // were written, indexOf would give -1 and the whole link would be compared.
    EXPECT_EQ(text.mid(text.indexOf(QLatin1Char('#')) + 1).toStdString(), c.fragment) << c.name;
  }
}

}  // namespace
}  // namespace zelk
