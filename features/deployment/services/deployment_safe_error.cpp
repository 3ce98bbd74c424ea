#include "features/deployment/services/deployment_safe_error.h"

#include <QRegularExpression>

#include "features/deployment/models/deployment_errors.h"

namespace zelk {

namespace {

// Key lines shorter than this are too generic ("-----END-----" pieces, short
// base64 tails) to be told apart from ordinary text, and are not replaced alone.
constexpr qsizetype kSecretLineMin = 17;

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
  } catch (const deployment::StateError& e) {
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
  QString safe = text;
  QStringList secrets = deploymentSecrets(server);
  secrets << extra;
  for (const QString& secret : secrets) {
    if (!secret.isEmpty()) safe.replace(secret, QStringLiteral("***"));
  }
  if (safe.size() > kDeploymentErrorMax) safe = safe.right(kDeploymentErrorMax);
  return safe;
}

}  // namespace zelk
