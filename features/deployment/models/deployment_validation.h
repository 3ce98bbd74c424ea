#pragma once

#include <QString>

#include "features/deployment/models/deployment_server.h"

namespace zelk {

// Checks of a server record before it is saved and before every remote
// operation. Failures are FormatErrors whose message is in the current UI
// language; nothing is changed by a failed check.
void validateDeploymentServer(const DeploymentServer& server);
// Trimmed, brackets of an IPv6 literal dropped, host names lower-cased without
// one trailing dot.
QString normalizeDeploymentHost(const QString& text);
bool isDeploymentDomain(const QString& text);

}  // namespace zelk
