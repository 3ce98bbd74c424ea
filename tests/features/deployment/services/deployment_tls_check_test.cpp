#include <gtest/gtest.h>

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include "core/i18n/app_i18n.h"
#include "core/text/format_error.h"
#include "features/deployment/services/deployment_tls_check.h"
#include "tests/features/deployment/support/deployment_fixtures.h"
#include "tests/features/deployment/services/deployment_pki.h"

namespace zelk {
namespace {

using namespace deploymenttest;

const char kCheckFailed[] =
    "Certificate check failed: verify PEM format, validity dates, TLS hostname and matching unencrypted "
    "private key.";
const char kSelectPem[] = "Select a PEM certificate chain (up to 256 KiB) and PEM private key (up to 64 KiB)";

class DeploymentTlsCheckTest : public testing::Test {
 protected:
  void SetUp() override { AppI18n::setActiveLanguage(QStringLiteral("en")); }
};

std::string refusal(const QString& chain, const QString& host, const QString& key) {
  try {
    validateLocalDeploymentCertificate(chain, host, key);
  } catch (const FormatError& error) {
    return error.what();
  }
  return "passed";
}

TEST_F(DeploymentTlsCheckTest, LocalCertificates) {
  Pki pki;
  pki.selfSigned(QStringLiteral("host"), QStringLiteral("DNS:srv.example.com"));
  pki.selfSigned(QStringLiteral("ip"), QStringLiteral("IP:127.0.0.1"));
  pki.selfSigned(QStringLiteral("other"), QStringLiteral("DNS:srv.example.com"));
  pki.selfSigned(QStringLiteral("root"), QStringLiteral("DNS:root.example"));
  pki.issued(QStringLiteral("inter"), QStringLiteral("root"), {}, true);
  pki.issued(QStringLiteral("leaf"), QStringLiteral("inter"), QStringLiteral("DNS:srv.example.com"), false);
  pki.issued(QStringLiteral("old"), QStringLiteral("root"), QStringLiteral("DNS:srv.example.com"), false,
             QStringLiteral("20200101000000Z"), QStringLiteral("20200201000000Z"));
  pki.openssl({QStringLiteral("pkcs8"), QStringLiteral("-topk8"), QStringLiteral("-in"),
               QStringLiteral("host.key"), QStringLiteral("-passout"), QStringLiteral("pass:pw"),
               QStringLiteral("-out"), QStringLiteral("enc8.key")});
  pki.openssl({QStringLiteral("ec"), QStringLiteral("-in"), QStringLiteral("host.key"),
               QStringLiteral("-aes128"), QStringLiteral("-passout"), QStringLiteral("pass:pw"),
               QStringLiteral("-out"), QStringLiteral("trad.key")});

  const QString host = pki.read(QStringLiteral("host.crt"));
  const QString hostKey = pki.read(QStringLiteral("host.key"));
  const DeploymentCertificateInfo info =
      validateLocalDeploymentCertificate(host, QStringLiteral(" srv.example.com "), hostKey);
  EXPECT_GT(info.expiresAt, QDateTime::currentDateTimeUtc().addDays(29));
  EXPECT_LT(info.expiresAt, QDateTime::currentDateTimeUtc().addDays(31));

  const QString leafChain = pki.read(QStringLiteral("leaf.crt")) + pki.read(QStringLiteral("inter.crt"));
  const struct {
    const char* what;
    QString chain;
    QString host;
    QString key;
    std::string message;
  } cases[] = {
      {"ip_certificate", pki.read(QStringLiteral("ip.crt")), QStringLiteral("127.0.0.1"),
       pki.read(QStringLiteral("ip.key")), "passed"},
      {"leaf_and_intermediate_without_root", leafChain, QStringLiteral("srv.example.com"),
       pki.read(QStringLiteral("leaf.key")), "passed"},
      {"leaf_trusted_as_given_without_its_issuer",
       pki.read(QStringLiteral("leaf.crt")) + pki.read(QStringLiteral("host.crt")),
       QStringLiteral("srv.example.com"), pki.read(QStringLiteral("leaf.key")), "passed"},
      {"other_host", host, QStringLiteral("www.example.com"), hostKey, kCheckFailed},
      {"ip_not_covered", host, QStringLiteral("127.0.0.1"), hostKey, kCheckFailed},
      {"key_of_another_certificate", host, QStringLiteral("srv.example.com"),
       pki.read(QStringLiteral("other.key")), kCheckFailed},
      {"expired", pki.read(QStringLiteral("old.crt")) + pki.read(QStringLiteral("root.crt")),
       QStringLiteral("srv.example.com"), pki.read(QStringLiteral("old.key")), kCheckFailed},
      {"encrypted_pkcs8", host, QStringLiteral("srv.example.com"), pki.read(QStringLiteral("enc8.key")),
       kSelectPem},
      {"encrypted_traditional", host, QStringLiteral("srv.example.com"), pki.read(QStringLiteral("trad.key")),
       "TLS deployment requires an unencrypted PEM private key"},
      {"no_host", host, QStringLiteral("  "), hostKey, "Enter the TLS hostname first"},
      {"chain_too_long", host + QString(262145 - host.size(), QLatin1Char('\n')),
       QStringLiteral("srv.example.com"), hostKey, kSelectPem},
      {"key_too_long", host, QStringLiteral("srv.example.com"), hostKey + QString(65537, QLatin1Char('\n')),
       kSelectPem},
      {"binary_chain", QStringLiteral("-----BEGIN CERTIFICATE-----\n\x01\x02\n-----END CERTIFICATE-----\n"),
       QStringLiteral("srv.example.com"), hostKey, kCheckFailed},
      {"truncated_key", host, QStringLiteral("srv.example.com"), hostKey.left(hostKey.size() / 2),
       kCheckFailed},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal(c.chain, c.host, c.key), c.message) << c.what;
}

TEST_F(DeploymentTlsCheckTest, TlsSettings) {
  const auto server = [](const std::function<void(DeploymentServer&)>& change) {
    DeploymentServer s = readyServer();
    change(s);
    return s;
  };
  const struct {
    const char* what;
    DeploymentServer server;
    bool allowIncomplete;
    std::string message;
  } cases[] = {
      {"self_signed_by_host", server([](DeploymentServer&) {}), false, "passed"},
      {"self_signed_bad_name", server([](DeploymentServer& s) { s.tlsName = QStringLiteral("a b"); }), false,
       "Enter a valid IP or hostname"},
      {"unknown_mode", server([](DeploymentServer& s) { s.tlsMode = QStringLiteral("manual"); }), false,
       "Unsupported certificate mode"},
      {"unknown_source", server([](DeploymentServer& s) {
         s.tlsMode = QStringLiteral("existing");
         s.tlsSource = QStringLiteral("cloud");
       }),
       false, "Unsupported certificate source"},
      {"incomplete_allowed", server([](DeploymentServer& s) { s.tlsMode = QStringLiteral("acme"); }), true,
       "passed"},
      {"incomplete_refused", server([](DeploymentServer& s) { s.tlsMode = QStringLiteral("acme"); }), false,
       "Enter a valid TLS hostname"},
      {"ip_name_for_acme", server([](DeploymentServer& s) {
         s.tlsMode = QStringLiteral("acme");
         s.tlsName = QStringLiteral("1.2.3.4");
       }),
       false, "Enter a valid TLS hostname"},
      {"acme_bad_email", server([](DeploymentServer& s) {
         s.tlsMode = QStringLiteral("acme");
         s.tlsName = QStringLiteral("n.example.com");
         s.tlsEmail = QStringLiteral("me@host");
       }),
       false, "ACME requires a domain and a valid email address"},
      {"acme_on_node_port_80", server([](DeploymentServer& s) {
         s.tlsMode = QStringLiteral("acme");
         s.tlsName = QStringLiteral("n.example.com");
         s.tlsEmail = QStringLiteral("o'brien@example.com");
         s.port = 80;
       }),
       false, "ACME issuance and renewal require free TCP port 80"},
      {"hysteria2_on_80_leaves_it_free", server([](DeploymentServer& s) {
         s.tlsMode = QStringLiteral("acme");
         s.tlsName = QStringLiteral("n.example.com");
         s.tlsEmail = QStringLiteral("me@example.com");
         s.links = {makeLink(DeploymentProtocol::hysteria2, QStringLiteral("h"), 80)};
       }),
       false, "passed"},
      {"local_without_pem", server([](DeploymentServer& s) {
         s.tlsMode = QStringLiteral("existing");
         s.tlsSource = QStringLiteral("local");
         s.tlsName = QStringLiteral("n.example.com");
       }),
       false, "Select a local certificate and private key"},
      {"remote_relative_path", server([](DeploymentServer& s) {
         s.tlsMode = QStringLiteral("existing");
         s.tlsName = QStringLiteral("n.example.com");
         s.tlsCert = QStringLiteral("cert.pem");
         s.tlsKey = QStringLiteral("/k.pem");
       }),
       false, "Configure remote certificate/key paths"},
      {"remote_path_with_newline", server([](DeploymentServer& s) {
         s.tlsMode = QStringLiteral("existing");
         s.tlsName = QStringLiteral("n.example.com");
         s.tlsCert = QStringLiteral("/c.pem\nreboot");
         s.tlsKey = QStringLiteral("/k.pem");
       }),
       false, "Configure remote certificate/key paths"},
  };
  for (const auto& c : cases) {
    std::string message = "passed";
    try {
      validateDeploymentTLS(c.server, c.allowIncomplete);
    } catch (const FormatError& error) {
      message = error.what();
    }
    EXPECT_EQ(message, c.message) << c.what;
  }
}

}  // namespace
}  // namespace zelk
