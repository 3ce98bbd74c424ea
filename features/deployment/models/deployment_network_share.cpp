#include "features/deployment/models/deployment_network_share.h"

#include "features/deployment/models/deployment_ids.h"
#include "features/deployment/models/deployment_json.h"

namespace zelk {

using namespace deploymentjson;

QString DeploymentNetworkShare::healthDomain() const {
  return deviceId + QString::fromLatin1(kDeploymentHealthDomainSuffix);
}

QString DeploymentNetworkShare::probeUuid() const {
  return deploymentNameUuid("6ba7b811-9dad-11d1-80b4-00c04fd430c8", "zelk-share-probe:" + utf8(uuid));
}

Json DeploymentNetworkShare::toJson() const {
  Json json = Json::object();
  json["deviceId"] = utf8(deviceId);
  json["deviceName"] = utf8(deviceName);
  json["uuid"] = utf8(uuid);
  json["probePort"] = probePort;
  json["port"] = port;
  json["publicKey"] = utf8(publicKey);
  json["shortId"] = utf8(shortId);
  json["sni"] = utf8(sni);
  return json;
}

DeploymentNetworkShare DeploymentNetworkShare::fromJson(const Json& json) {
  if (!json.is_object()) throw FormatError("Invalid stored sharing entry");
  DeploymentNetworkShare share;
  share.deviceId = requiredText(json, "deviceId");
  share.deviceName = requiredText(json, "deviceName");
  share.uuid = requiredText(json, "uuid");
  share.probePort = requiredInteger(json, "probePort");
  share.port = requiredInteger(json, "port");
  share.publicKey = requiredText(json, "publicKey");
  share.shortId = requiredText(json, "shortId");
  share.sni = requiredText(json, "sni");
  return share;
}

}  // namespace zelk
