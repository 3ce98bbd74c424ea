#include <gtest/gtest.h>

#include <QCryptographicHash>

#include "core/i18n/app_i18n.h"
#include "core/text/base64_codec.h"
#include "core/text/format_error.h"
#include "features/deployment/services/deployment_config.h"
#include "features/deployment/services/deployment_remote_snapshot.h"
#include "tests/features/deployment/support/deployment_fixtures.h"

namespace zelk {
namespace {

using Json = nlohmann::ordered_json;
using namespace deploymenttest;

std::string sha256Hex(const std::string& bytes) {
  return QCryptographicHash::hash(QByteArray::fromStdString(bytes), QCryptographicHash::Sha256)
      .toHex()
      .toStdString();
}

std::string output(const std::string& config, const std::string& state = "active",
                   const std::string& tail = "\n") {
  return "ZELK_REMOTE_V1\n" + state + "\n" + sha256Hex(config) + "\n" + base64::encode(config) +
         "\nselfsigned\n" + std::string(64, 'b') + "\n" + base64::encode("203.0.113.7") +
         "\nZELK_REMOTE_END" + tail;
}

TEST(DeploymentRemoteSnapshot, Parses) {
  const std::string config = R"({"inbounds":[]})";
  const DeploymentRemoteSnapshot snapshot =
      DeploymentRemoteSnapshot::parse(output(config, "inactive", "\nmore\n"));
  EXPECT_EQ(snapshot.state, "inactive");
  EXPECT_EQ(snapshot.config, config);
  EXPECT_EQ(snapshot.configSha256.toStdString(), sha256Hex(config));
  EXPECT_EQ(snapshot.tlsMode, "selfsigned");
  EXPECT_EQ(snapshot.tlsName, "203.0.113.7");
  EXPECT_EQ(snapshot.certificateFingerprint, QString(64, QLatin1Char('b')));
  EXPECT_TRUE(snapshot.exists());
  const DeploymentRemoteSnapshot missing = DeploymentRemoteSnapshot::parse("ZELK_REMOTE_V1\nmissing\n");
  EXPECT_EQ(missing, DeploymentRemoteSnapshot::missing());
  EXPECT_EQ(missing.configSha256, "missing");
  EXPECT_FALSE(missing.exists());
}

TEST(DeploymentRemoteSnapshot, RefusesDamagedOutput) {
  const std::string config = R"({"inbounds":[]})";
  // Built character by character: GCC 12 at -O3 reads insert()/replace() at a
  // found position as a possibly huge copy and fails the Release build.
  std::string crlf;
  for (const char c : output(config)) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  std::string wrongDigest = output(config);
  const std::string digest = sha256Hex(config);
  wrongDigest[wrongDigest.find(digest)] = digest[0] == 'a' ? 'b' : 'a';
  const std::string invalidUtf8 = "{\"inbounds\":[],\"x\":\"\xC3\"}";
  const struct {
    const char* what;
    std::string text;
  } cases[] = {
      {"empty", ""},
      {"crlf", crlf},
      {"no_end_line", output(config, "active", "").substr(0, output(config, "active", "").rfind('\n'))},
      {"unknown_state", output(config, "running")},
      {"bad_base64", "ZELK_REMOTE_V1\nactive\n" + sha256Hex(config) + "\n!!!!\n\n\n\nZELK_REMOTE_END\n"},
      {"wrong_digest", wrongDigest},
      {"invalid_utf8", output(invalidUtf8)},
      {"other_version", "ZELK_REMOTE_V2\nmissing\n"},
  };
  for (const auto& c : cases) {
    try {
      DeploymentRemoteSnapshot::parse(c.text);
      ADD_FAILURE() << c.what;
    } catch (const FormatError& error) {
      EXPECT_STREQ(error.what(), "Unable to read the remote deployment snapshot") << c.what;
    }
  }
}

DeploymentRemoteSnapshot snapshotOf(const std::string& config) {
  DeploymentRemoteSnapshot snapshot;
  snapshot.state = QStringLiteral("active");
  snapshot.config = config;
  snapshot.configSha256 = QString::fromStdString(sha256Hex(config));
  return snapshot;
}

QStringList linkIds(const DeploymentServer& server) {
  QStringList ids;
  for (const DeploymentLink& link : server.links) ids << link.id();
  return ids;
}

TEST(DeploymentRemoteSnapshot, RestoreOfABuiltDocumentGivesItsLinksBack) {
  AppI18n::setActiveLanguage(QStringLiteral("en"));
  DeploymentServer server = readyServer();
  DeploymentLink wg = makeLink(DeploymentProtocol::wireguard, QStringLiteral("w1"), 51820);
  // RFC 7748 Bob's pair as the client keys.
  wg.clientPrivateKey = QStringLiteral("XasIfmJKikt54X+Lg4AO5m87sSkmGLb9HC+LJ/+I4Os=");
  wg.clientPublicKey = QStringLiteral("3p7bfXt9wbTTW2HC7OQ1Nz+DQ8hbeGdNrfx+FG+IK08=");
  wg.clientAddress = QStringLiteral("10.66.0.3");
  server.links = {makeLink(DeploymentProtocol::trojan, QStringLiteral("t1"), 8443),
                  makeLink(DeploymentProtocol::vless, QStringLiteral("v1")), wg,
                  makeLink(DeploymentProtocol::socks5, QStringLiteral("k1"), 1080)};
  DeploymentServer empty = readyServer();
  empty.privateKey.clear();
  empty.publicKey.clear();
  empty.shortId.clear();
  empty.port = 8000;
  const DeploymentServer restored = snapshotOf(buildDeploymentConfig(server)).restore(empty);
  EXPECT_EQ(restored.status, "ready");
  EXPECT_TRUE(restored.remoteDetected);
  EXPECT_EQ(restored.privateKey, server.privateKey);
  EXPECT_EQ(restored.publicKey, server.publicKey);
  EXPECT_EQ(restored.shortId, server.shortId);
  EXPECT_EQ(restored.port, 443);
  EXPECT_EQ(linkIds(restored), (QStringList{QStringLiteral("v1"), QStringLiteral("t1"), QStringLiteral("w1"),
                                            QStringLiteral("k1")}));
  for (const DeploymentLink& link : restored.links) {
    const auto original = std::find_if(server.links.begin(), server.links.end(),
                                       [&](const DeploymentLink& l) { return l.uuid == link.uuid; });
    ASSERT_NE(original, server.links.end());
    EXPECT_EQ(link.name, original->name);
    EXPECT_EQ(link.username, original->username);
    EXPECT_EQ(link.clientPrivateKey, original->clientPrivateKey);
    EXPECT_EQ(link.clientAddress, original->clientAddress);
    EXPECT_FALSE(link.shareUnavailable);
    EXPECT_TRUE(restored.canShareLink(link)) << link.name.toStdString();
    // The restored record exports the same link as the one it came from.
    EXPECT_EQ(restored.linkFor(link), server.linkFor(*original));
  }
  EXPECT_EQ(restored.tlsCert, "/usr/local/etc/xray/zelk-tls/current/cert.pem");
  EXPECT_EQ(restored.tlsFingerprint, server.tlsFingerprint);
  EXPECT_TRUE(restored.reservedPorts.isEmpty());
  EXPECT_EQ(restored.unsupportedInbounds, 0);

  // The missing snapshot clears the deployment, keeps the rest.
  const DeploymentServer cleared = DeploymentRemoteSnapshot::missing().restore(restored);
  EXPECT_EQ(cleared.status, "pending");
  EXPECT_TRUE(cleared.links.empty());
  EXPECT_TRUE(cleared.privateKey.isEmpty());
  EXPECT_EQ(cleared.password, restored.password);
}

TEST(DeploymentRemoteSnapshot, RestoreOfAnotherToolsDocument) {
  AppI18n::setActiveLanguage(QStringLiteral("en"));
  const std::string reality =
      R"("streamSettings":{"security":"reality","realitySettings":{"privateKey":"dwdtCnMYpX08FsFyUbJmRd9ML4frwJkqsXf7pR25LCo","serverNames":["a.example"],"shortIds":["01"]}})";
  const std::string config =
      R"({"inbounds":[)"
      R"({"tag":"r1","port":443,"protocol":"vless","settings":{"clients":[{"id":"same","flow":"xtls-rprx-vision","email":"alice"},{"id":"x","email":"zelk-x"}]},)" +
      reality +
      R"(},{"tag":"r2","port":"8443","protocol":"vless","settings":{"clients":[{"id":"same","flow":"xtls-rprx-vision"}]},)" +
      reality +
      R"(},{"tag":"api","port":10085,"protocol":"dokodemo-door"},)"
      R"({"tag":"ws","port":2053,"protocol":"vmess","streamSettings":{"network":"ws"},"settings":{"clients":[{"id":"m","alterId":0}]}},)"
      R"({"tag":"old","port":2054,"protocol":"vmess","settings":{"clients":[{"id":"m2","alterId":64},{"email":"nocred"}]}},)"
      R"({"tag":"zelk-share-probe-d","port":42000,"protocol":"dokodemo-door"},)"
      R"({"tag":"bad","port":443.5,"protocol":"trojan"},)"
      R"({"tag":"wg","port":51820,"protocol":"wireguard","settings":{"secretKey":"dwdtCnMYpX08FsFyUbJmRd9ML4frwJkqsXf7pR25LCo=","peers":[{"publicKey":"3p7bfXt9wbTTW2HC7OQ1Nz+DQ8hbeGdNrfx+FG+IK08=","allowedIPs":["10.66.0.9/32"]}]}}]})";
  DeploymentServer server = readyServer();
  DeploymentLink wg = makeLink(DeploymentProtocol::wireguard, QStringLiteral("w"), 51820);
  wg.clientPublicKey = QStringLiteral("3p7bfXt9wbTTW2HC7OQ1Nz+DQ8hbeGdNrfx+FG+IK08=");
  wg.clientPrivateKey = QStringLiteral("dwdtCnMYpX08FsFyUbJmRd9ML4frwJkqsXf7pR25LCo=");  // another key's
  server.links = {wg};
  const DeploymentServer restored = snapshotOf(config).restore(server);
  ASSERT_EQ(restored.links.size(), 6u);
  EXPECT_EQ(restored.links[0].name, "alice");
  EXPECT_EQ(restored.links[0].id(), "same");
  EXPECT_EQ(restored.links[1].name.toStdString(), "VLESS Vision + Reality · 443 · 2");
  EXPECT_TRUE(restored.links[1].shareUnavailable);  // no vision flow
  EXPECT_EQ(restored.links[2].id().toStdString(), sha256Hex("r2|8443|same|zelk"));
  EXPECT_TRUE(restored.links[3].shareUnavailable);  // ws
  EXPECT_TRUE(restored.links[4].shareUnavailable);  // alterId 64
  EXPECT_EQ(restored.links[5].uuid, "w");
  EXPECT_TRUE(restored.links[5].clientPrivateKey.isEmpty());
  EXPECT_EQ(restored.links[5].clientAddress, "10.66.0.9");
  EXPECT_EQ(restored.links[5].connection["publicKey"], "hSDwCYkwp1R0i33ctD73Wg2_Og0mOBr066SpjqqbTmo");
  EXPECT_EQ(restored.unsupportedInbounds, 4);  // api, ws, the account without credential, the fractional port
  EXPECT_EQ(restored.reservedPorts, (QStringList{QStringLiteral("tcp:10085"), QStringLiteral("udp:10085"),
                                                 QStringLiteral("tcp:2053"), QStringLiteral("tcp:42000")}));
  EXPECT_EQ(restored.sni, "a.example");
  EXPECT_EQ(restored.shortId, "01");
  EXPECT_FALSE(restored.canUsePort(DeploymentProtocol::hysteria2, 10085, false));
}

TEST(DeploymentRemoteSnapshot, RestoreFailures) {
  const DeploymentServer server = readyServer();
  const std::string cases[] = {
      R"({"inbounds":[],"zelk":{"version":2}})",
      R"({"inbounds":[{"port":443,"protocol":"vless","streamSettings":{"security":"reality"}}]})",
      R"({"inbounds":[{"port":443,"protocol":"vless","streamSettings":{"security":"reality","realitySettings":{"privateKey":"abc","serverNames":["a"],"shortIds":["1"]}}}]})",
      R"({"inbounds":[],"zelk":{"version":1,"links":[{"name":"a"}]}})",
      R"([1])",
  };
  for (const std::string& config : cases) {
    try {
      snapshotOf(config).restore(server);
      ADD_FAILURE() << config;
    } catch (const FormatError& error) {
      EXPECT_STREQ(error.what(), "Unable to restore the remote deployment configuration") << config;
    }
  }
}

TEST(DeploymentRemoteSnapshot, TlsModesFromTheServerAreChecked) {
  AppI18n::setActiveLanguage(QStringLiteral("en"));
  const std::string plain = R"({"inbounds":[]})";
  const struct {
    const char* what;
    QString reported;  // the mode file's line
    std::string config;
    QString expected;  // the stored mode, or empty when refused
  } cases[] = {
      {"mode file", QStringLiteral("acme"), plain, QStringLiteral("acme")},
      {"markup in the mode file", QStringLiteral("<b>acme</b>"), plain, {}},
      {"upper case", QStringLiteral("ACME"), plain, {}},
      {"metadata mode", {}, R"({"inbounds":[],"zelk":{"version":1,"tls":{"mode":"existing"}}})",
       QStringLiteral("existing")},
      {"unknown metadata mode", {}, R"({"inbounds":[],"zelk":{"version":1,"tls":{"mode":"letsencrypt"}}})", {}},
      {"empty metadata mode", {}, R"({"inbounds":[],"zelk":{"version":1,"tls":{"mode":""}}})", {}},
  };
  for (const auto& c : cases) {
    DeploymentRemoteSnapshot snapshot = snapshotOf(c.config);
    snapshot.tlsMode = c.reported;
    try {
      const DeploymentServer restored = snapshot.restore(readyServer());
      EXPECT_EQ(restored.tlsMode, c.expected) << c.what;
      EXPECT_NO_THROW(restored.certificateMode()) << c.what;
    } catch (const FormatError& error) {
      EXPECT_TRUE(c.expected.isEmpty()) << c.what << ": " << error.what();
      EXPECT_STREQ(error.what(),
                   "Server “Tokyo” reports an unknown TLS mode; its configuration was not read")
          << c.what;
    }
  }
  // A record stored with an unknown mode earlier is mended by the next restore.
  DeploymentServer stuck = readyServer();
  stuck.tlsMode = QStringLiteral("letsencrypt");
  DeploymentRemoteSnapshot snapshot = snapshotOf(plain);
  snapshot.tlsMode = QStringLiteral("selfsigned");
  EXPECT_EQ(snapshot.restore(stuck).tlsMode, QStringLiteral("selfsigned"));
  EXPECT_EQ(snapshotOf(plain).restore(stuck).tlsMode, QStringLiteral("selfsigned"));
}

TEST(DeploymentRemoteSnapshot, RestoresAtMostTheCapOfAccounts) {
  const std::size_t total = kDeploymentRestoredLinksMax + 25;
  std::string clients;
  for (std::size_t i = 0; i < total; ++i) {
    if (i > 0) clients += ',';
    clients += R"({"id":"account-)" + std::to_string(i) + R"(","alterId":0})";
  }
  const std::string config =
      R"({"inbounds":[{"tag":"m","port":2053,"protocol":"vmess","settings":{"clients":[)" + clients + "]}}]}";
  std::size_t leftOut = 99;
  const DeploymentServer restored = snapshotOf(config).restore(readyServer(), &leftOut);
  ASSERT_EQ(restored.links.size(), kDeploymentRestoredLinksMax);
  EXPECT_EQ(restored.links.back().uuid.toStdString(),
            "account-" + std::to_string(kDeploymentRestoredLinksMax - 1));
  EXPECT_EQ(leftOut, 25u);
  EXPECT_EQ(restored.unsupportedInbounds, 0);
  snapshotOf(R"({"inbounds":[]})").restore(readyServer(), &leftOut);
  EXPECT_EQ(leftOut, 0u);
}

}  // namespace
}  // namespace zelk
