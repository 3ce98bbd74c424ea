#pragma once

#include <optional>

#include <QString>

#include "features/deployment/models/deployment_server.h"

namespace zelk {

// The word in single quotes, every single quote inside written as '"'"'.
// Every value that reaches a remote shell goes through it.
QString deploymentShellQuote(const QString& word);

// The public ACME directory the TLS script requests certificates from, unless
// the setting names another.
inline constexpr char kDefaultAcmeDirectory[] = "https://acme-v02.api.letsencrypt.org/directory";

// The remote commands that change a server. The scripts are files of this
// program (compiled in), so what runs is what was checked.
class DeploymentCommands {
 public:
  // The script text of a resource file ("apply.sh", "server_state.sh", "tls.sh",
  // "renew_hook.sh", ...).
  static QString script(const QString& fileName);

  // Apply: the digest line (and the metadata-only line) in front of the apply
  // script; the document goes on standard input. `expected` is "missing" or
  // 64 lower-case hex digits, else std::invalid_argument.
  static QString applyExpected(const QString& expected, bool metadataOnly = false);
  static QString inspection();
  static QString preflight();
  static QString dependencies();
  // The installer's address and SHA-256 are settings: the address goes in as
  // one quoted word, the digest only as 64 lower-case hex digits; the script
  // refuses (exit 21) to run a download with another digest. Empty or
  // malformed settings: deployment::DeploymentStateError.
  static QString install(const QString& address, const QString& sha256);
  static QString keys();
  // Prints `xray version`, found on the PATH or at /usr/local/bin/xray.
  static QString xrayVersion();
  // bash -c <TLS script> -- mode name e-mail cert key pin directory.
  static QString certificates(const DeploymentServer& server,
                              const QString& acmeDirectory = QString::fromLatin1(kDefaultAcmeDirectory));
  // Two base64 lines (certificate chain, key) for an uploaded certificate.
  static std::optional<QString> certificateInput(const DeploymentServer& server);
  // One line per transport, tcp first. A port outside 1..65535 is
  // std::invalid_argument naming "port".
  static QString firewall(int port, bool tcp = true, bool udp = false);
};

}  // namespace zelk
