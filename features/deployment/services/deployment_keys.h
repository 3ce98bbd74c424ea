#pragma once

#include <utility>

#include <QString>

#include "features/deployment/models/deployment_server.h"

namespace zelk {

// The (private, public) key pair printed by `xray x25519`. Lines are
// "label: value"; a label with "private" names the private key, one with
// "public" or starting with "password" the public key; later lines win. The
// pair must be a real X25519 pair, so a truncated or garbled output cannot end
// up in the server's configuration and its links. FormatError "Cannot parse
// Xray keys" in the current UI language.
std::pair<QString, QString> parseDeploymentKeys(const QString& text);

// A key as Xray prints it (base64url, unpadded) in the standard alphabet with
// padding, as WireGuard clients expect it. Empty for text that is no key.
QString deploymentWireGuardKey(const QString& base64Url);

// The first WireGuard client address 10.66.x.y (from 10.66.0.2) that no
// WireGuard configuration link uses; FormatError when none is left.
QString deploymentNextWireGuardAddress(const DeploymentServer& server);

}  // namespace zelk
