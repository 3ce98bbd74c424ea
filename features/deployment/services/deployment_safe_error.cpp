#include "features/deployment/services/deployment_safe_error.h"

#include <QRegularExpression>

#include "features/deployment/models/deployment_errors.h"

namespace zelk {

namespace {

// Key lines shorter than this are too generic ("-----END-----" pieces, short
// base64 tails) to be told apart from ordinary text, and are not replaced alone.
constexpr qsizetype kSecretLineMin = 17;

// A shorter secret is too likely to be an ordinary word ("root", "admin"):
// replacing it inside other words would show where it stands ("must have ***
// privileges"), so only the field forms below hide it.
constexpr qsizetype kExactSecretMin = 8;

// The value of a secret member of a JSON text (a configuration fragment in a
// server's answer), whatever its length.
QString redactSecretFields(const QString& text) {
  static const QRegularExpression field(
      QStringLiteral("(\"(?:password|passphrase|privateKey|private_key|secretKey|preSharedKey|id|uuid|auth)\"\\s*:\\s*)"
                     "\"(?:[^\"\\\\]|\\\\.)*\""),
      QRegularExpression::CaseInsensitiveOption);
  QString safe = text;
  safe.replace(field, QStringLiteral("\\1\"***\""));
  return safe;
}

void addKeyLines(QStringList& secrets, const QString& pem) {
  static const QRegularExpression lineBreaks(QStringLiteral("[\\r\\n]+"));
  for (const QString& line : pem.split(lineBreaks)) {
    if (line.size() >= kSecretLineMin) secrets << line;
  }
}

void addLink(QStringList& secrets, const DeploymentLink& link) {
  secrets << link.uuid << link.clientPrivateKey;
}

}  // namespace

QString deploymentErrorTextForm(const std::exception_ptr& error) {
  if (!error) return {};
  try {
    std::rethrow_exception(error);
  } catch (const deployment::DeploymentStateError& e) {
    return e.toString();
  } catch (const std::exception& e) {
    return QString::fromUtf8(e.what());
  } catch (...) {
    return QStringLiteral("unknown error");
  }
}

QStringList deploymentSecrets(const DeploymentServer& server) {
  QStringList secrets;
  secrets << server.password << server.sshPrivateKey;
  addKeyLines(secrets, server.sshPrivateKey);
  secrets << server.sshKeyPassphrase << server.tlsKeyPem;
  addKeyLines(secrets, server.tlsKeyPem);
  secrets << server.privateKey;
  for (const DeploymentNetworkShare& share : server.networkShares) {
    secrets << share.uuid;
    if (!share.uuid.isEmpty()) secrets << share.probeUuid();
  }
  for (const DeploymentLink& link : server.links) addLink(secrets, link);
  if (server.pendingLink) addLink(secrets, *server.pendingLink);
  secrets.removeAll(QString());
  return secrets;
}

QString deploymentSafeError(const DeploymentServer& server, const QString& text, const QStringList& extra) {
  QString safe = redactSecretFields(text);
  QStringList secrets = deploymentSecrets(server);
  secrets << extra;
  for (const QString& secret : secrets) {
    if (secret.size() >= kExactSecretMin) safe.replace(secret, QStringLiteral("***"));
  }
  if (safe.size() > kDeploymentErrorMax) safe = safe.right(kDeploymentErrorMax);
  return safe;
}

}  // namespace zelk
