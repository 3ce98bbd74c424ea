#pragma once

#include <QString>
#include <nlohmann/json.hpp>

namespace zelk {

// Labels after a sharing device's id that make its health-check name: under the
// reserved ".invalid" domain, so the name never resolves anywhere. The server's
// configuration, the sharing core's configuration and the service tool's
// tunnels must all use this one constant.
inline constexpr char kDeploymentHealthDomainSuffix[] = ".health.zelk.invalid";

// A remote device's sharing entry on a server.
struct DeploymentNetworkShare {
  QString deviceId;
  QString deviceName;
  QString uuid;  // VLESS id of the device's entry account
  int probePort = 0;
  int port = 0;
  QString publicKey;
  QString shortId;
  QString sni;

  QString healthDomain() const;
  // Version-5 UUID of "zelk-share-probe:" + uuid in the URL namespace.
  QString probeUuid() const;
  QString outboundTag() const { return QStringLiteral("zelk-share-out-") + deviceId; }
  QString probeEmail() const { return QStringLiteral("zelk-share-probeuser-") + deviceId; }
  QString probeTag() const { return QStringLiteral("zelk-share-probe-") + deviceId; }

  nlohmann::ordered_json toJson() const;
  // All keys are required; throws FormatError.
  static DeploymentNetworkShare fromJson(const nlohmann::ordered_json& json);

  bool operator==(const DeploymentNetworkShare&) const = default;
};

}  // namespace zelk
