#pragma once

#include <QDateTime>
#include <QString>

#include "features/deployment/models/deployment_server.h"

namespace zelk {

struct DeploymentCertificateInfo {
  QDateTime expiresAt;  // UTC
};

// Checks a record's TLS settings; FormatError with the message in the current
// UI language. `allowIncomplete` lets a record without any TLS setting pass.
void validateDeploymentTLS(const DeploymentServer& server, bool allowIncomplete = false);

// Proves that a local certificate chain and its unencrypted private key belong
// together, are valid now and cover the host name, by a TLS handshake between
// two in-memory endpoints: one serving the chain and key, one trusting exactly
// the chain's certificates (each of them an anchor, so a chain without its
// root passes). Nothing touches the network. FormatError on failure.
DeploymentCertificateInfo validateLocalDeploymentCertificate(const QString& chainPem, const QString& hostName,
                                                             const QString& keyPem);

}  // namespace zelk
