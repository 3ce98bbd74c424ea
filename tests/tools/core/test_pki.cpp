#include "tests/tools/core/test_pki.h"

#include <QHostAddress>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <stdexcept>

namespace zelk::test {

namespace {

EVP_PKEY* newKey() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (!key) throw std::runtime_error("EC key generation failed");
  return key;
}

void addExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) throw std::runtime_error("bad certificate extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

X509* newCert(EVP_PKEY* key, const char* cn, long serial) {
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600L * 24);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  return cert;
}

QByteArray certPem(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio, &data);
  QByteArray out(data, len);
  BIO_free(bio);
  return out;
}

QByteArray keyPem(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio, &data);
  QByteArray out(data, len);
  BIO_free(bio);
  return out;
}

}  // namespace

TestPki makeTestPki(const QString& host) {
  EVP_PKEY* caKey = newKey();
  // Each authority gets a name of its own: a verifier looks an issuer up by
  // name, so two trusted authorities of one name would be confused.
  static int authorities = 0;
  const QByteArray caName = "Zelk Test CA " + QByteArray::number(++authorities);
  X509* ca = newCert(caKey, caName.constData(), 1);
  X509_set_issuer_name(ca, X509_get_subject_name(ca));
  addExtension(ca, ca, NID_basic_constraints, "critical,CA:TRUE");
  addExtension(ca, ca, NID_key_usage, "critical,keyCertSign,cRLSign");
  X509_sign(ca, caKey, EVP_sha256());

  EVP_PKEY* serverKey = newKey();
  const QByteArray cn = host.toUtf8();
  X509* server = newCert(serverKey, cn.constData(), 2);
  X509_set_issuer_name(server, X509_get_subject_name(ca));
  addExtension(server, ca, NID_basic_constraints, "CA:FALSE");
  // An address literal is named as one, so clients that check IP names accept it.
  const bool literal = !QHostAddress(host).isNull();
  addExtension(server, ca, NID_subject_alt_name, ((literal ? "IP:" : "DNS:") + cn).constData());
  addExtension(server, ca, NID_ext_key_usage, "serverAuth");
  X509_sign(server, caKey, EVP_sha256());

  TestPki pki;
  pki.caPem = certPem(ca);
  pki.serverCert = QSslCertificate(certPem(server), QSsl::Pem);
  pki.serverKey = QSslKey(keyPem(serverKey), QSsl::Ec, QSsl::Pem);
  X509_free(server);
  X509_free(ca);
  EVP_PKEY_free(serverKey);
  EVP_PKEY_free(caKey);
  return pki;
}

}  // namespace zelk::test
