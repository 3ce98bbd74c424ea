#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <QString>

#include "features/deployment/models/deployment_server.h"

namespace zelk {

// The most accounts of one server that a restore turns into links.
inline constexpr std::size_t kDeploymentRestoredLinksMax = 1000;

// What the inspection script found on a server: Xray's state, its
// configuration with the digest it had, and the published certificate.
struct DeploymentRemoteSnapshot {
  QString state = QStringLiteral("missing");  // missing, active, inactive or invalid
  std::string config;                         // UTF-8 JSON text
  QString configSha256 = QStringLiteral("missing");
  QString tlsMode;
  QString tlsName;
  QString certificateFingerprint;

  static DeploymentRemoteSnapshot missing() { return {}; }
  bool exists() const { return state != QLatin1String("missing"); }

  // Throws FormatError "Unable to read the remote deployment snapshot".
  static DeploymentRemoteSnapshot parse(std::string_view text);
  // The server record rebuilt from the configuration, with at most
  // kDeploymentRestoredLinksMax links; `leftOutAccounts` receives how many
  // accounts were left out beyond them. Throws FormatError "Unable to restore
  // the remote deployment configuration", or one naming the server when it
  // reports an unknown TLS mode.
  DeploymentServer restore(const DeploymentServer& server, std::size_t* leftOutAccounts = nullptr) const;

  bool operator==(const DeploymentRemoteSnapshot&) const = default;
};

}  // namespace zelk
