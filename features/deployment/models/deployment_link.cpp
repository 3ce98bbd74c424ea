#include "features/deployment/models/deployment_link.h"

#include "features/deployment/models/deployment_json.h"

namespace zelk {

using namespace deploymentjson;

Json DeploymentLink::toJson() const {
  Json json = Json::object();
  // The members go into one vector of pairs: room for all of them at once
  // spares a large server's thousands of links the regrowth copies.
  json.get_ref<Json::object_t&>().reserve(16);
  json["name"] = utf8(name);
  json["uuid"] = utf8(uuid);
  json["protocol"] = deploymentProtocolKey(protocol);
  json["port"] = port;
  json["clientPrivateKey"] = utf8(clientPrivateKey);
  json["clientPublicKey"] = utf8(clientPublicKey);
  json["username"] = utf8(username);
  json["clientAddress"] = utf8(clientAddress);
  json["remoteId"] = utf8(remoteId);
  json["inboundTag"] = utf8(inboundTag);
  json["connection"] = connection.is_object() ? connection : Json::object();
  json["shareUnavailable"] = shareUnavailable;
  json["egressDeviceId"] = utf8(egressDeviceId);
  json["egressDeviceName"] = utf8(egressDeviceName);
  json["enabled"] = enabled;
  return json;
}

DeploymentLink DeploymentLink::fromJson(const Json& json) {
  if (!json.is_object()) throw FormatError("Invalid stored link");
  DeploymentLink link;
  link.name = requiredText(json, "name");
  link.uuid = requiredText(json, "uuid");
  if (const Json* protocol = present(json, "protocol")) {
    if (!protocol->is_string()) failMember("protocol");
    const auto kind = deploymentProtocolFromKey(protocol->get_ref<const std::string&>());
    if (!kind) throw FormatError("Unsupported link protocol: " + protocol->get<std::string>());
    link.protocol = *kind;
  }
  link.port = optionalInteger(json, "port", 0);
  link.clientPrivateKey = optionalText(json, "clientPrivateKey");
  link.clientPublicKey = optionalText(json, "clientPublicKey");
  link.username = optionalText(json, "username", QStringLiteral("zelk"));
  link.clientAddress = optionalText(json, "clientAddress", QStringLiteral("10.66.0.2"));
  link.remoteId = optionalText(json, "remoteId");
  link.inboundTag = optionalText(json, "inboundTag");
  if (const Json* connection = present(json, "connection")) {
    if (!connection->is_object()) failMember("connection");
    link.connection = *connection;
  }
  link.shareUnavailable = flagIs(json, "shareUnavailable", true);
  link.egressDeviceId = optionalText(json, "egressDeviceId");
  link.egressDeviceName = optionalText(json, "egressDeviceName");
  link.enabled = !flagIs(json, "enabled", false);
  return link;
}

}  // namespace zelk
