/*
 * Works out from an SSH private key's text whether it is encrypted, then has libssh parse it into
 * an owned key object. The format check comes first, so an unknown format and a missing passphrase
 * get their own messages instead of one general failure. Parsing reports a code, and the code
 * becomes a translated message in a separate step. That split lets one reader serve both the
 * direct call, which throws, and the asynchronous one, which parses on a worker and settles its
 * result on the event loop.
 */
#include <libssh/libssh.h>
#include <QByteArray>
#include <QCoreApplication>
#include <QFuture>
#include <QtConcurrent/QtConcurrentRun>

#include "core/base/worker_delivery.h"
#include "core/i18n/app_i18n.h"
#include "features/deployment/models/deployment_validation.h"
#include "features/deployment/ssh/deployment_ssh.h"

namespace zelk {

void DeploymentSSHKeyDeleter::operator()(ssh_key_struct* key) const { ssh_key_free(key); }

namespace {

// The opening marker must stand at offset 0, so callers trim the text first. An empty result means
// the label does not match or nothing lies between the markers.
QByteArray pemBodyOf(const QByteArray& text, const QByteArray& label) {
  const QByteArray begin = "-----BEGIN " + label + "-----";
  const QByteArray end = "-----END " + label + "-----";
  const qsizetype from = text.indexOf(begin);
  const qsizetype to = text.indexOf(end);
  if (from != 0 || to < 0) return {};
  return text.mid(begin.size(), to - begin.size());
}

// openssh-key-v1: the magic, then the cipher name as an SSH string.
std::optional<bool> openSshKeyEncrypted(const QByteArray& body) {
  QByteArray compact;
  for (const char c : body) {
    if (c != '\n' && c != '\r' && c != ' ' && c != '\t') compact.append(c);
  }
  // Strict decoding refuses any character outside the alphabet, line breaks included, which is why
  // whitespace was dropped above.
  const auto decoded = QByteArray::fromBase64Encoding(compact, QByteArray::AbortOnBase64DecodingErrors);
  if (!decoded) return std::nullopt;
  const QByteArray& blob = *decoded;
  // The length is given because the magic ends in a NUL byte that a plain C string would lose.
  static const QByteArray magic("openssh-key-v1\0", 15);
  if (!blob.startsWith(magic) || blob.size() < magic.size() + 4) return std::nullopt;
  const auto* p = reinterpret_cast<const unsigned char*>(blob.constData() + magic.size());
  // Big-endian, read as unsigned bytes so that no sign spreads: 00 00 00 04 gives 4, and the next
  // four bytes are then the name "none".
  const quint32 length = (quint32(p[0]) << 24) | (quint32(p[1]) << 16) | (quint32(p[2]) << 8) | p[3];
  // The length comes from the key text, so it is bounded before it is used to slice the blob.
  if (length == 0 || length > 64 || magic.size() + 4 + qsizetype(length) > blob.size()) return std::nullopt;
  return blob.mid(magic.size() + 4, length) != "none";
}

}  // namespace

std::optional<bool> isEncryptedDeploymentKey(const QString& key) {
  const QByteArray text = key.trimmed().toUtf8();
  if (const QByteArray body = pemBodyOf(text, "OPENSSH PRIVATE KEY"); !body.isEmpty()) {
    return openSshKeyEncrypted(body);
  }
  for (const char* label : {"RSA PRIVATE KEY", "EC PRIVATE KEY", "DSA PRIVATE KEY"}) {
    const QByteArray body = pemBodyOf(text, label);
    if (body.isEmpty()) continue;
    // The legacy PEM encryption names itself in a header before the data.
    const qsizetype headerEnd = body.indexOf("\n\n");
    const QByteArray headers = headerEnd < 0 ? QByteArray() : body.left(headerEnd);
    // Without a blank line there are no headers, and the key counts as unencrypted.
    return headers.contains("Proc-Type:") && headers.contains("ENCRYPTED");
  }
  // PKCS#8 tells encryption by its label alone. The full marker is compared, so neither label
  // matches the other.
  if (!pemBodyOf(text, "ENCRYPTED PRIVATE KEY").isEmpty()) return true;
  if (!pemBodyOf(text, "PRIVATE KEY").isEmpty()) return false;
  return std::nullopt;
}

namespace {

enum class DeploymentKeyFailure { none, unsupported, needsPassphrase, invalid };

// Safe off the UI thread: no shared state, the failure as a code.
DeploymentKeyFailure readDeploymentKey(const QString& key, const QString& passphrase,
                                       DeploymentSSHIdentities& identities) {
  const std::optional<bool> encrypted = isEncryptedDeploymentKey(key);
  if (!encrypted) return DeploymentKeyFailure::unsupported;
  if (*encrypted && passphrase.isEmpty()) return DeploymentKeyFailure::needsPassphrase;
  const QByteArray text = key.trimmed().toUtf8();
  // Kept in a local because libssh is handed a bare pointer into it during the call.
  const QByteArray secret = passphrase.toUtf8();
  ssh_key parsed = nullptr;
  const int rc = ssh_pki_import_privkey_base64(
      text.constData(), passphrase.isEmpty() ? nullptr : secret.constData(), nullptr, nullptr, &parsed);
  // Takes ownership before the return code is looked at, so the early return below frees the key
  // too.
  DeploymentSSHKey owned(parsed);
  // A wrong passphrase ends here as well, hence the broad wording of the message for this code.
  if (rc != SSH_OK || !owned || !ssh_key_is_private(owned.get())) return DeploymentKeyFailure::invalid;
  // Copies of the list share one key object through the pointer.
  identities.push_back(std::make_shared<DeploymentSSHKey>(std::move(owned)));
  return DeploymentKeyFailure::none;
}

// The message in the current UI language (read on the UI thread only).
DeploymentSSHError deploymentKeyError(DeploymentKeyFailure failure) {
  switch (failure) {
    case DeploymentKeyFailure::unsupported:
      return DeploymentSSHError(AppI18n::pickCurrent(QStringLiteral("Unsupported SSH private key format"),
                                                     QStringLiteral("SSH 私钥格式不支持")));
    case DeploymentKeyFailure::needsPassphrase:
      return DeploymentSSHError(AppI18n::pickCurrent(QStringLiteral("This SSH key requires a passphrase"),
                                                     QStringLiteral("该 SSH 私钥已加密，请填写私钥密码")));
    default:
      return DeploymentSSHError(AppI18n::pickCurrent(
          QStringLiteral("Invalid SSH private key, unsupported format, or incorrect passphrase"),
          QStringLiteral("SSH 私钥无效、格式不支持或私钥密码不正确")));
  }
}

}  // namespace

DeploymentSSHIdentities parseDeploymentPrivateKey(const QString& key, const QString& passphrase) {
  DeploymentSSHIdentities identities;
  const DeploymentKeyFailure failure = readDeploymentKey(key, passphrase, identities);
  if (failure != DeploymentKeyFailure::none) throw deploymentKeyError(failure);
  return identities;
}

SharedResult<DeploymentSSHIdentities> DeploymentSSH::identitiesFor(const DeploymentServer& server) {
  // A record that fails validation is reported through the result, so the caller has one place to
  // handle errors.
  try {
    validateDeploymentServer(server);
  } catch (...) {
    return SharedResult<DeploymentSSHIdentities>::failed(std::current_exception());
  }
  if (server.authMethod != DeploymentAuthMethod::privateKey) {
    return SharedResult<DeploymentSSHIdentities>::completed(DeploymentSSHIdentities{});
  }
  // Carries the failure as a value, so that the worker needs no translated text.
  struct Outcome {
    DeploymentSSHIdentities identities;
    DeploymentKeyFailure failure = DeploymentKeyFailure::none;
  };
  // Deep copies: the worker shares no memory with the caller; the message is
  // chosen back here, where the UI language may be read.
  QString key(server.sshPrivateKey.trimmed().constData(), server.sshPrivateKey.trimmed().size());
  QString passphrase(server.sshKeyPassphrase.constData(), server.sshKeyPassphrase.size());
  SharedResult<DeploymentSSHIdentities> result;
  QFuture<Outcome> future = QtConcurrent::run([key = std::move(key), passphrase = std::move(passphrase)]() {
    Outcome outcome;
    outcome.failure = readDeploymentKey(key, passphrase, outcome.identities);
    return outcome;
  });
  // The captured copy of the result is the one settled here, after the function has returned its
  // own.
  deliverOnEventLoop(future, QCoreApplication::instance(), [result](const Outcome& outcome) mutable {
    if (outcome.failure != DeploymentKeyFailure::none) {
      result.fail(std::make_exception_ptr(deploymentKeyError(outcome.failure)));
    } else {
      result.complete(outcome.identities);
    }
  });
  return result;
}

}  // namespace zelk
