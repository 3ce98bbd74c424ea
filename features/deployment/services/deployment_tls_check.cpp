#include "features/deployment/services/deployment_tls_check.h"

#include <memory>
#include <vector>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <QRegularExpression>

#include "core/i18n/app_i18n.h"
#include "core/text/format_error.h"
#include "core/text/ip_literal.h"
#include "features/deployment/models/deployment_validation.h"

namespace zelk {
namespace {

[[noreturn]] void refuseTls(const QString& message) { throw FormatError(message.toStdString()); }

bool tlsIsIpText(const QString& text) {
  const std::string utf8 = text.toStdString();
  return text::isIpv4Literal(utf8) || text::isIpv6Literal(utf8);
}

template <typename T, void (*Free)(T*)>
struct OpenSslDeleter {
  void operator()(T* p) const { Free(p); }
};
using X509Ptr = std::unique_ptr<X509, OpenSslDeleter<X509, X509_free>>;
using KeyPtr = std::unique_ptr<EVP_PKEY, OpenSslDeleter<EVP_PKEY, EVP_PKEY_free>>;
using BioPtr = std::unique_ptr<BIO, OpenSslDeleter<BIO, BIO_free_all>>;
using CtxPtr = std::unique_ptr<SSL_CTX, OpenSslDeleter<SSL_CTX, SSL_CTX_free>>;
using SslPtr = std::unique_ptr<SSL, OpenSslDeleter<SSL, SSL_free>>;

int tlsNoPassphrase(char*, int, int, void*) { return 0; }

BioPtr tlsMemory(const QByteArray& bytes) {
  return BioPtr(BIO_new_mem_buf(bytes.constData(), static_cast<int>(bytes.size())));
}

// Runs both ends of the handshake over a BIO pair until both are done or one
// fails; each call moves whatever bytes the other side wrote.
bool tlsHandshake(SSL* client, SSL* server) {
  bool clientDone = false;
  bool serverDone = false;
  for (int round = 0; round < 64 && !(clientDone && serverDone); ++round) {
    if (!clientDone) {
      const int r = SSL_do_handshake(client);
      if (r == 1) {
        clientDone = true;
      } else if (SSL_get_error(client, r) != SSL_ERROR_WANT_READ &&
                 SSL_get_error(client, r) != SSL_ERROR_WANT_WRITE) {
        return false;
      }
    }
    if (!serverDone) {
      const int r = SSL_do_handshake(server);
      if (r == 1) {
        serverDone = true;
      } else if (SSL_get_error(server, r) != SSL_ERROR_WANT_READ &&
                 SSL_get_error(server, r) != SSL_ERROR_WANT_WRITE) {
        return false;
      }
    }
  }
  return clientDone && serverDone;
}

// The handshake and the peer's validity; the leaf's end of validity.
std::optional<QDateTime> tlsCheck(const QByteArray& chainPem, const QByteArray& hostName,
                                  const QByteArray& keyPem) {
  std::vector<X509Ptr> chain;
  {
    BioPtr bio = tlsMemory(chainPem);
    while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, tlsNoPassphrase, nullptr))
      chain.emplace_back(cert);
  }
  if (chain.empty()) return std::nullopt;
  BioPtr keyBio = tlsMemory(keyPem);
  KeyPtr key(PEM_read_bio_PrivateKey(keyBio.get(), nullptr, tlsNoPassphrase, nullptr));
  if (!key) return std::nullopt;

  CtxPtr serverCtx(SSL_CTX_new(TLS_server_method()));
  CtxPtr clientCtx(SSL_CTX_new(TLS_client_method()));
  if (!serverCtx || !clientCtx) return std::nullopt;
  if (SSL_CTX_use_certificate(serverCtx.get(), chain.front().get()) != 1) return std::nullopt;
  for (std::size_t i = 1; i < chain.size(); ++i)
    if (SSL_CTX_add1_chain_cert(serverCtx.get(), chain[i].get()) != 1) return std::nullopt;
  if (SSL_CTX_use_PrivateKey(serverCtx.get(), key.get()) != 1 ||
      SSL_CTX_check_private_key(serverCtx.get()) != 1)
    return std::nullopt;

  X509_STORE* store = SSL_CTX_get_cert_store(clientCtx.get());
  for (const X509Ptr& cert : chain) X509_STORE_add_cert(store, cert.get());
  X509_VERIFY_PARAM* param = SSL_CTX_get0_param(clientCtx.get());
  X509_VERIFY_PARAM_set_flags(param, X509_V_FLAG_PARTIAL_CHAIN);
  SSL_CTX_set_verify(clientCtx.get(), SSL_VERIFY_PEER, nullptr);

  SslPtr client(SSL_new(clientCtx.get()));
  SslPtr server(SSL_new(serverCtx.get()));
  if (!client || !server) return std::nullopt;
  X509_VERIFY_PARAM* clientParam = SSL_get0_param(client.get());
  if (tlsIsIpText(QString::fromUtf8(hostName))) {
    if (X509_VERIFY_PARAM_set1_ip_asc(clientParam, hostName.constData()) != 1) return std::nullopt;
  } else {
    if (SSL_set1_host(client.get(), hostName.constData()) != 1) return std::nullopt;
    SSL_set_tlsext_host_name(client.get(), hostName.constData());
  }
  BIO* clientBio = nullptr;
  BIO* serverBio = nullptr;
  if (BIO_new_bio_pair(&clientBio, 0, &serverBio, 0) != 1) return std::nullopt;
  SSL_set_bio(client.get(), clientBio, clientBio);
  SSL_set_bio(server.get(), serverBio, serverBio);
  SSL_set_connect_state(client.get());
  SSL_set_accept_state(server.get());
  if (!tlsHandshake(client.get(), server.get()) || SSL_get_verify_result(client.get()) != X509_V_OK)
    return std::nullopt;

  X509Ptr peer(SSL_get1_peer_certificate(client.get()));
  if (!peer) return std::nullopt;
  // Valid from its start up to, not including, its end.
  if (X509_cmp_current_time(X509_get0_notBefore(peer.get())) > 0 ||
      X509_cmp_current_time(X509_get0_notAfter(peer.get())) <= 0)
    return std::nullopt;
  std::tm end{};
  if (ASN1_TIME_to_tm(X509_get0_notAfter(peer.get()), &end) != 1) return std::nullopt;
  return QDateTime(QDate(end.tm_year + 1900, end.tm_mon + 1, end.tm_mday),
                   QTime(end.tm_hour, end.tm_min, end.tm_sec), Qt::UTC);
}

}  // namespace

void validateDeploymentTLS(const DeploymentServer& server, bool allowIncomplete) {
  DeploymentTLSMode mode;
  try {
    mode = server.certificateMode();
  } catch (const FormatError&) {
    refuseTls(AppI18n::pickCurrent(QStringLiteral("Unsupported certificate mode"),
                                   QStringLiteral("不支持的证书方式")));
  }
  if (mode == DeploymentTLSMode::selfsigned) {
    normalizeDeploymentHost(server.certificateName());
    return;
  }
  if (server.tlsSource != QLatin1String("local") && server.tlsSource != QLatin1String("remote"))
    refuseTls(AppI18n::pickCurrent(QStringLiteral("Unsupported certificate source"),
                                   QStringLiteral("不支持的证书来源")));
  const bool local = server.usesLocalCertificate();
  if (allowIncomplete && !local && server.tlsName.isEmpty() && server.tlsCert.isEmpty() &&
      server.tlsKey.isEmpty() && server.tlsEmail.isEmpty())
    return;
  if (!isDeploymentDomain(server.tlsName) || tlsIsIpText(server.tlsName))
    refuseTls(AppI18n::pickCurrent(QStringLiteral("Enter a valid TLS hostname"),
                                   QStringLiteral("请填写有效的 TLS 域名")));
  if (mode == DeploymentTLSMode::acme) {
    static const QRegularExpression email(QStringLiteral("^[^\\s@]+@[^\\s@]+\\.[^\\s@]+$"));
    if (!server.tlsName.contains(QLatin1Char('.')) || !email.match(server.tlsEmail).hasMatch() ||
        server.tlsEmail.contains(QChar(0)))
      refuseTls(AppI18n::pickCurrent(QStringLiteral("ACME requires a domain and a valid email address"),
                                     QStringLiteral("自动申请需要域名和有效邮箱")));
    bool port80 = server.sshPort == 80 || server.port == 80;
    for (const DeploymentLink& link : server.configurationLinks())
      if (!deploymentProtocolUdpOnly(link.protocol) && link.port == 80) port80 = true;
    if (port80)
      refuseTls(AppI18n::pickCurrent(QStringLiteral("ACME issuance and renewal require free TCP port 80"),
                                     QStringLiteral("自动申请及续期需要空闲的 TCP 80 端口")));
  }
  if (mode == DeploymentTLSMode::existing && local &&
      (server.tlsCertPem.isEmpty() || server.tlsKeyPem.isEmpty()))
    refuseTls(AppI18n::pickCurrent(QStringLiteral("Select a local certificate and private key"),
                                   QStringLiteral("请选择本地证书及私钥")));
  if (mode == DeploymentTLSMode::existing && !local) {
    const QString both = server.tlsCert + server.tlsKey;
    if (!server.tlsCert.startsWith(QLatin1Char('/')) || !server.tlsKey.startsWith(QLatin1Char('/')) ||
        both.contains(QChar(0)) || both.contains(QLatin1Char('\r')) || both.contains(QLatin1Char('\n')))
      refuseTls(AppI18n::pickCurrent(QStringLiteral("Configure remote certificate/key paths"),
                                     QStringLiteral("请填写远端证书和私钥的绝对路径")));
  }
}

DeploymentCertificateInfo validateLocalDeploymentCertificate(const QString& chainPem, const QString& hostName,
                                                             const QString& keyPem) {
  static const QRegularExpression keyHeader(
      QStringLiteral("-----BEGIN (PRIVATE KEY|RSA PRIVATE KEY|EC PRIVATE KEY)-----"));
  if (chainPem.size() > 262144 || !chainPem.contains(QStringLiteral("-----BEGIN CERTIFICATE-----")) ||
      keyPem.size() > 65536 || !keyHeader.match(keyPem).hasMatch())
    refuseTls(AppI18n::pickCurrent(
        QStringLiteral("Select a PEM certificate chain (up to 256 KiB) and PEM private key (up to 64 KiB)"),
        QStringLiteral("请选择 PEM 证书链（最多 256 KiB）及 PEM 私钥（最多 64 KiB）")));
  if (keyPem.contains(QStringLiteral("ENCRYPTED")))
    refuseTls(AppI18n::pickCurrent(QStringLiteral("TLS deployment requires an unencrypted PEM private key"),
                                   QStringLiteral("TLS 服务需要不含密码的 PEM 私钥")));
  const QString host = hostName.trimmed();
  if (host.isEmpty())
    refuseTls(AppI18n::pickCurrent(QStringLiteral("Enter the TLS hostname first"),
                                   QStringLiteral("请先填写 TLS 域名")));
  std::optional<QDateTime> expiresAt;
  try {
    expiresAt = tlsCheck(chainPem.toUtf8(), host.toUtf8(), keyPem.toUtf8());
  } catch (const std::exception&) {
  }
  ERR_clear_error();
  if (!expiresAt)
    refuseTls(AppI18n::pickCurrent(
        QStringLiteral(
            "Certificate check failed: verify PEM format, validity dates, TLS hostname and matching "
            "unencrypted private key."),
        QStringLiteral(
            "证书校验失败：请检查 PEM 格式、证书有效期、TLS 域名是否匹配，以及私钥是否对应且未加密。")));
  return {*expiresAt};
}

}  // namespace zelk
