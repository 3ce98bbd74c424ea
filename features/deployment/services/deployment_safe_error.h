#pragma once

#include <exception>

#include <QString>
#include <QStringList>

#include "features/deployment/models/deployment_server.h"

namespace zelk {

// The longest error text a server record keeps; older text is cut from the front.
inline constexpr qsizetype kDeploymentErrorMax = 1600;

// The text form of a caught error as a record keeps it: a state error reads
// "Bad state: " and its message, any other error its message.
QString deploymentErrorTextForm(const std::exception_ptr& error);

// Every secret of the server that may never reach an error text, a notice or a
// log, in the order they are replaced: the SSH password, the key and each of
// its longer lines, the passphrase, the uploaded TLS key and its longer lines,
// the Reality private key, the sharing accounts with their probe accounts, and
// every link's account id and WireGuard key. Empty texts are left out.
QStringList deploymentSecrets(const DeploymentServer& server);

// The text with the value of every secret JSON member ("password", "id",
// "privateKey" ...) and each secret (and each extra one) of at least eight
// characters replaced by "***", cut to its last kDeploymentErrorMax characters.
QString deploymentSafeError(const DeploymentServer& server, const QString& text,
                            const QStringList& extra = {});

}  // namespace zelk
