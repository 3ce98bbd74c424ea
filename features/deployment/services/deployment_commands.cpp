#include "features/deployment/services/deployment_commands.h"

#include <stdexcept>

#include <QFile>

#include "features/deployment/models/deployment_errors.h"
#include "features/deployment/models/deployment_server.h"

namespace zelk {

QString deploymentShellQuote(const QString& word) {
  QString quoted = word;
  quoted.replace(QLatin1Char('\''), QStringLiteral("'\"'\"'"));
  return QLatin1Char('\'') + quoted + QLatin1Char('\'');
}

QString DeploymentCommands::script(const QString& fileName) {
  QFile file(QStringLiteral(":/zelk/deployment/scripts/") + fileName);
  if (!file.open(QIODevice::ReadOnly))
    throw std::logic_error("Missing deployment script " + fileName.toStdString());
  return QString::fromUtf8(file.readAll());
}

QString DeploymentCommands::applyExpected(const QString& expected, bool metadataOnly) {
  if (expected != QLatin1String("missing") && !isLowerHexDigest(expected))
    throw std::invalid_argument("Invalid configuration digest");
  // Shell assignments of the login shell that runs the script: the document on
  // standard input stays exactly the JSON text.
  QString command = QStringLiteral("ZELK_EXPECTED_SHA256=") + expected + QLatin1Char('\n');
  if (metadataOnly) command += QStringLiteral("ZELK_METADATA_ONLY=1\n");
  return command + script(QStringLiteral("apply.sh"));
}

QString DeploymentCommands::inspection() { return script(QStringLiteral("server_state.sh")); }
QString DeploymentCommands::preflight() { return script(QStringLiteral("preflight.sh")); }
QString DeploymentCommands::dependencies() { return script(QStringLiteral("dependencies.sh")); }
QString DeploymentCommands::keys() { return script(QStringLiteral("keys.sh")); }
QString DeploymentCommands::xrayVersion() { return script(QStringLiteral("version.sh")); }

QString DeploymentCommands::install(const QString& address, const QString& sha256) {
  if (!address.startsWith(QLatin1String("https://")) || !isLowerHexDigest(sha256))
    throw deployment::DeploymentStateError("Set the Xray installer address and its SHA-256 first");
  return QStringLiteral("ZELK_INSTALLER_URL=") + deploymentShellQuote(address) +
         QStringLiteral("\nZELK_INSTALLER_SHA256=") + sha256 + QLatin1Char('\n') +
         script(QStringLiteral("install.sh"));
}

QString DeploymentCommands::certificates(const DeploymentServer& server, const QString& acmeDirectory) {
  const DeploymentTLSMode mode = server.certificateMode();
  QString tls = script(QStringLiteral("tls.sh"));
  QString hook = script(QStringLiteral("renew_hook.sh"));
  if (hook.endsWith(QLatin1Char('\n'))) hook.chop(1);
  tls.replace(QStringLiteral("@HOOK@"), hook);
  const QStringList arguments = {
      server.usesLocalCertificate() ? QStringLiteral("upload")
                                    : QString::fromLatin1(deploymentTlsModeName(mode)),
      server.certificateName(),
      server.tlsEmail,
      server.tlsCert,
      server.tlsKey,
      mode == DeploymentTLSMode::selfsigned ? server.tlsFingerprint : QString(),
      acmeDirectory,
  };
  QString command = QStringLiteral("bash -c ") + deploymentShellQuote(tls) + QStringLiteral(" --");
  for (const QString& argument : arguments) command += QLatin1Char(' ') + deploymentShellQuote(argument);
  return command;
}

std::optional<QString> DeploymentCommands::certificateInput(const DeploymentServer& server) {
  if (!server.usesLocalCertificate()) return std::nullopt;
  return QString::fromLatin1(server.tlsCertPem.toUtf8().toBase64()) + QLatin1Char('\n') +
         QString::fromLatin1(server.tlsKeyPem.toUtf8().toBase64()) + QLatin1Char('\n');
}

QString DeploymentCommands::firewall(int port, bool tcp, bool udp) {
  if (port < 1 || port > 65535)
    throw std::invalid_argument("Invalid argument (port): " + std::to_string(port));
  QStringList lines;
  for (const auto& [wanted, transport] : {std::pair{tcp, "tcp"}, std::pair{udp, "udp"}}) {
    if (!wanted) continue;
    const QString rule = QString::number(port) + QLatin1Char('/') + QLatin1String(transport);
    // Added permanently and to the running rules: a reload would drop the
    // runtime rules of other software.
    lines
        << QStringLiteral(
               "set -eu; if command -v firewall-cmd >/dev/null 2>&1 && firewall-cmd --state >/dev/null 2>&1; "
               "then firewall-cmd --permanent --add-port=%1 && firewall-cmd --add-port=%1; "
               "elif command -v ufw >/dev/null 2>&1; then ufw allow %1; fi")
               .arg(rule);
  }
  return lines.join(QLatin1Char('\n'));
}

}  // namespace zelk
