#include <gtest/gtest.h>

#include "tests/features/deployment/support/deployment_fixtures.h"
#include "features/deployment/models/deployment_errors.h"
#include "features/deployment/services/deployment_safe_error.h"

namespace zelk {
namespace {

using deploymenttest::makeLink;
using deploymenttest::readyServer;

const QString kLongKeyLine =
    QStringLiteral("b3BlbnNzaC1rZXktdjEAAAAABG5vbmUAAAAEbm9uZQAAAAAAAAABAAAAMwAAAAtzc2gtZW");
const QString kShortKeyLine = QStringLiteral("AAAAC3NzaC1lZDI");  // 15 characters

DeploymentServer serverWithSecrets() {
  DeploymentServer server = readyServer();
  server.sshPrivateKey = QStringLiteral("-----BEGIN OPENSSH PRIVATE KEY-----\r\n") + kLongKeyLine +
                         QStringLiteral("\n") + kShortKeyLine +
                         QStringLiteral("\n-----END OPENSSH PRIVATE KEY-----");
  server.sshKeyPassphrase = QStringLiteral("pass phrase 1");
  server.tlsKeyPem = QStringLiteral(
      "-----BEGIN PRIVATE KEY-----\nMC4CAQAwBQYDK2VwBCIEIJx0tlskeyline0000\n-----END PRIVATE KEY-----");
  server.links = {
      makeLink(DeploymentProtocol::vless, QStringLiteral("11111111-2222-4333-8444-555555555555"))};
  DeploymentLink pending =
      makeLink(DeploymentProtocol::wireguard, QStringLiteral("66666666-7777-4888-9999-000000000000"));
  pending.clientPrivateKey = QStringLiteral("wgClientPrivateKeyBase64=");
  server.pendingLink = pending;
  DeploymentNetworkShare share;
  share.deviceId = QStringLiteral("device-1");
  share.uuid = QStringLiteral("aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee");
  server.networkShares = {share};
  return server;
}

TEST(DeploymentSafeError, ReplacesEverySecret) {
  const DeploymentServer server = serverWithSecrets();
  struct Case {
    const char* name;
    QString secret;
  };
  const std::vector<Case> cases = {
      {"password", server.password},
      {"key line", kLongKeyLine},
      {"passphrase", server.sshKeyPassphrase},
      {"tls key line", QStringLiteral("MC4CAQAwBQYDK2VwBCIEIJx0tlskeyline0000")},
      {"reality key", server.privateKey},
      {"link uuid", server.links.front().uuid},
      {"pending uuid", server.pendingLink->uuid},
      {"wireguard key", server.pendingLink->clientPrivateKey},
      {"share uuid", server.networkShares.front().uuid},
      {"probe uuid", server.networkShares.front().probeUuid()},
  };
  for (const Case& c : cases) {
    const QString safe =
        deploymentSafeError(server, QStringLiteral("before ") + c.secret + QStringLiteral(" after"));
    EXPECT_EQ(safe, QStringLiteral("before *** after")) << c.name;
  }
  // The whole key at once, as an echo of the key file would show it.
  EXPECT_EQ(deploymentSafeError(server, QStringLiteral("echo: ") + server.sshPrivateKey),
            QStringLiteral("echo: ***"));
}

TEST(DeploymentSafeError, KeepsShortKeyLinesAndExtraSecrets) {
  const DeploymentServer server = serverWithSecrets();
  EXPECT_EQ(deploymentSafeError(server, kShortKeyLine), kShortKeyLine);
  EXPECT_EQ(
      deploymentSafeError(server, QStringLiteral("x new-share-uuid y"), {QStringLiteral("new-share-uuid")}),
      QStringLiteral("x *** y"));
  // Empty secrets replace nothing (a password account has no key).
  DeploymentServer bare = readyServer();
  bare.password.clear();
  bare.privateKey.clear();
  EXPECT_EQ(deploymentSafeError(bare, QStringLiteral("plain")), QStringLiteral("plain"));
}

TEST(DeploymentSafeError, ShortSecretsNeverShowWhereTheyStand) {
  struct Case {
    const char* name;
    QString password;
    QString text;
    QString expected;
  };
  const std::vector<Case> cases = {
      {"short password inside words", QStringLiteral("root"), QStringLiteral("must have root privileges"),
       QStringLiteral("must have root privileges")},
      {"seven characters", QStringLiteral("admin12"), QStringLiteral("user admin12 refused"),
       QStringLiteral("user admin12 refused")},
      {"eight characters", QStringLiteral("admin123"), QStringLiteral("user admin123 refused"),
       QStringLiteral("user *** refused")},
      {"short password as a member", QStringLiteral("root"),
       QStringLiteral("config: {\"password\":\"root\",\"port\":443}"),
       QStringLiteral("config: {\"password\":\"***\",\"port\":443}")},
      {"client id with escapes and spaces", QStringLiteral("x"),
       QStringLiteral("{\"id\" : \"ab\\\"c\", \"email\":\"a@b\"}"),
       QStringLiteral("{\"id\" : \"***\", \"email\":\"a@b\"}")},
      {"other members stay", QStringLiteral("x"), QStringLiteral("{\"tag\":\"password\",\"flow\":\"v\"}"),
       QStringLiteral("{\"tag\":\"password\",\"flow\":\"v\"}")},
  };
  for (const Case& c : cases) {
    DeploymentServer server = readyServer();
    server.password = c.password;
    EXPECT_EQ(deploymentSafeError(server, c.text), c.expected) << c.name;
  }
}

TEST(DeploymentSafeError, KeepsTheNewestTextAfterRedaction) {
  const DeploymentServer server = serverWithSecrets();
  // The secret straddles the cut: redaction runs first, so no piece of it survives.
  const QString text = QString(1590, QLatin1Char('x')) + server.password + QString(1595, QLatin1Char('y'));
  const QString safe = deploymentSafeError(server, text);
  EXPECT_EQ(safe.size(), kDeploymentErrorMax);
  EXPECT_TRUE(safe.endsWith(QStringLiteral("***") + QString(1595, QLatin1Char('y'))));
  EXPECT_FALSE(safe.contains(server.password.left(4)));
}

TEST(DeploymentSafeError, TextFormNamesStateErrors) {
  EXPECT_EQ(deploymentErrorTextForm(
                std::make_exception_ptr(deployment::DeploymentStateError("Node is not running"))),
            QStringLiteral("Bad state: Node is not running"));
  EXPECT_EQ(
      deploymentErrorTextForm(std::make_exception_ptr(std::runtime_error("Remote command failed (10): x"))),
      QStringLiteral("Remote command failed (10): x"));
  EXPECT_EQ(deploymentErrorTextForm(nullptr), QString());
}

}  // namespace
}  // namespace zelk
