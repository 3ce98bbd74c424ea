#pragma once

#include <QString>
#include <nlohmann/json.hpp>

#include "features/deployment/models/deployment_protocol.h"

namespace zelk {

// One account on a self-hosted server, exported as one share link.
struct DeploymentLink {
  QString name;
  QString uuid;  // the account's credential; for WireGuard only an identity
  DeploymentProtocol protocol = DeploymentProtocol::vless;
  int port = 0;              // 0: the server's node port
  QString clientPrivateKey;  // WireGuard only, standard base64
  QString clientPublicKey;
  QString username = QStringLiteral("zelk");
  QString clientAddress = QStringLiteral("10.66.0.2");
  QString remoteId;    // set for accounts found on the server
  QString inboundTag;  // empty: any listener of the kind and port
  // Server fields that replace the server's own when the link is exported.
  nlohmann::ordered_json connection = nlohmann::ordered_json::object();
  bool shareUnavailable = false;
  QString egressDeviceId;
  QString egressDeviceName;
  bool enabled = true;

  // The identity every comparison of links uses.
  QString id() const { return remoteId.isEmpty() ? uuid : remoteId; }
  bool usesLocalNetwork() const { return !egressDeviceId.isEmpty(); }

  nlohmann::ordered_json toJson() const;
  // Throws FormatError on a missing or mistyped required key or an unknown kind.
  static DeploymentLink fromJson(const nlohmann::ordered_json& json);

  bool operator==(const DeploymentLink&) const = default;
};

}  // namespace zelk
