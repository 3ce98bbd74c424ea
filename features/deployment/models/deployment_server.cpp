#include "features/deployment/models/deployment_server.h"

#include "core/i18n/app_i18n.h"
#include "features/deployment/models/deployment_json.h"

namespace zelk {

using namespace deploymentjson;

bool isLowerHexDigest(const QString& text) {
  if (text.size() != 64) return false;
  for (QChar c : text)
    if (!((c >= QLatin1Char('0') && c <= QLatin1Char('9')) ||
          (c >= QLatin1Char('a') && c <= QLatin1Char('f'))))
      return false;
  return true;
}

Json DeploymentServer::toJson() const { return jsonOf(true); }

Json DeploymentServer::jsonOf(bool withAccounts) const {
  Json json = Json::object();
  json["id"] = utf8(id);
  json["name"] = utf8(name);
  json["host"] = utf8(host);
  json["username"] = utf8(username);
  json["password"] = utf8(password);
  json["authMethod"] = deploymentAuthMethodKey(authMethod);
  json["sshPrivateKey"] = utf8(sshPrivateKey);
  json["sshKeyPassphrase"] = utf8(sshKeyPassphrase);
  json["sshPort"] = sshPort;
  json["port"] = port;
  json["sni"] = utf8(sni);
  json["tlsName"] = utf8(tlsName);
  json["tlsCert"] = utf8(tlsCert);
  json["tlsKey"] = utf8(tlsKey);
  json["tlsSource"] = utf8(tlsSource);
  json["tlsCertPem"] = utf8(tlsCertPem);
  json["tlsKeyPem"] = utf8(tlsKeyPem);
  json["tlsCertFileName"] = utf8(tlsCertFileName);
  json["tlsKeyFileName"] = utf8(tlsKeyFileName);
  json["tlsMode"] = utf8(tlsMode);
  json["tlsEmail"] = utf8(tlsEmail);
  json["tlsFingerprint"] = utf8(tlsFingerprint);
  json["fingerprint"] = utf8(fingerprint);
  json["privateKey"] = utf8(privateKey);
  json["publicKey"] = utf8(publicKey);
  json["shortId"] = utf8(shortId);
  json["status"] = utf8(status);
  json["log"] = utf8(log);
  json["lastError"] = utf8(lastError);
  json["generationStatus"] = utf8(generationStatus);
  json["pendingDeletionId"] = utf8(pendingDeletionId);
  json["deletionStatus"] = utf8(deletionStatus);
  json["remoteDetected"] = remoteDetected;
  json["unsupportedInbounds"] = unsupportedInbounds;
  Json reserved = Json::array();
  for (const QString& entry : reservedPorts) reserved.push_back(utf8(entry));
  json["reservedPorts"] = std::move(reserved);
  Json shares = Json::array();
  if (withAccounts)
    for (const DeploymentNetworkShare& share : networkShares) shares.push_back(share.toJson());
  json["networkShares"] = std::move(shares);
  json["pendingLink"] = pendingLink && withAccounts ? pendingLink->toJson() : Json();
  Json linkList = Json::array();
  if (withAccounts)
    for (const DeploymentLink& link : links) linkList.push_back(link.toJson());
  json["links"] = std::move(linkList);
  return json;
}

DeploymentServer DeploymentServer::fromJson(const Json& json) {
  if (!json.is_object()) throw FormatError("Invalid stored server");
  DeploymentServer server;
  server.id = requiredText(json, "id");
  server.name = requiredText(json, "name");
  server.host = requiredText(json, "host");
  server.username = requiredText(json, "username");
  server.password = optionalText(json, "password");
  const QString method = optionalText(json, "authMethod", QStringLiteral("password"));
  if (method == QLatin1String("password")) {
    server.authMethod = DeploymentAuthMethod::password;
  } else if (method == QLatin1String("private_key")) {
    server.authMethod = DeploymentAuthMethod::privateKey;
  } else {
    throw FormatError(AppI18n::pickCurrent(QStringLiteral("Unsupported SSH authentication method"),
                                           QStringLiteral("不支持的 SSH 登录方式"))
                          .toStdString());
  }
  server.sshPrivateKey = optionalText(json, "sshPrivateKey");
  server.sshKeyPassphrase = optionalText(json, "sshKeyPassphrase");
  server.sshPort = requiredInteger(json, "sshPort");
  server.port = requiredInteger(json, "port");
  server.sni = requiredText(json, "sni");
  server.tlsName = optionalText(json, "tlsName");
  server.tlsCert = optionalText(json, "tlsCert");
  server.tlsKey = optionalText(json, "tlsKey");
  server.tlsSource = optionalText(json, "tlsSource", QStringLiteral("remote"));
  server.tlsCertPem = optionalText(json, "tlsCertPem");
  server.tlsKeyPem = optionalText(json, "tlsKeyPem");
  server.tlsCertFileName = optionalText(json, "tlsCertFileName");
  server.tlsKeyFileName = optionalText(json, "tlsKeyFileName");
  server.tlsMode = optionalText(json, "tlsMode");
  server.tlsEmail = optionalText(json, "tlsEmail");
  server.tlsFingerprint = optionalText(json, "tlsFingerprint");
  server.fingerprint = optionalText(json, "fingerprint");
  server.privateKey = optionalText(json, "privateKey");
  server.publicKey = optionalText(json, "publicKey");
  server.shortId = optionalText(json, "shortId");
  server.status = optionalText(json, "status", QStringLiteral("pending"));
  server.log = optionalText(json, "log");
  server.lastError = optionalText(json, "lastError");
  if (const Json* list = present(json, "links")) {
    if (!list->is_array()) failMember("links");
    for (const Json& link : *list) server.links.push_back(DeploymentLink::fromJson(link));
  }
  if (const Json* pending = present(json, "pendingLink"))
    server.pendingLink = DeploymentLink::fromJson(*pending);
  server.generationStatus = optionalText(json, "generationStatus");
  server.pendingDeletionId = optionalText(json, "pendingDeletionId");
  server.deletionStatus = optionalText(json, "deletionStatus");
  server.remoteDetected = flagIs(json, "remoteDetected", true);
  server.unsupportedInbounds = optionalInteger(json, "unsupportedInbounds", 0);
  if (const Json* reserved = present(json, "reservedPorts")) {
    if (!reserved->is_array()) failMember("reservedPorts");
    for (const Json& entry : *reserved) {
      if (!entry.is_string()) failMember("reservedPorts");
      server.reservedPorts << QString::fromStdString(entry.get<std::string>());
    }
  }
  if (const Json* shares = present(json, "networkShares")) {
    if (!shares->is_array()) failMember("networkShares");
    for (const Json& share : *shares) server.networkShares.push_back(DeploymentNetworkShare::fromJson(share));
  }
  return server;
}

DeploymentServer DeploymentServer::copyWith(const DeploymentServerChanges& changes) const {
  Json json = toJson();
  const auto put = [&json](const char* key, const std::optional<QString>& value) {
    if (value) json[key] = utf8(*value);
  };
  put("fingerprint", changes.fingerprint);
  put("privateKey", changes.privateKey);
  put("publicKey", changes.publicKey);
  put("shortId", changes.shortId);
  put("status", changes.status);
  put("log", changes.log);
  put("lastError", changes.lastError);
  put("tlsFingerprint", changes.tlsFingerprint);
  put("generationStatus", changes.generationStatus);
  put("pendingDeletionId", changes.pendingDeletionId);
  put("deletionStatus", changes.deletionStatus);
  if (changes.links) {
    Json list = Json::array();
    for (const DeploymentLink& link : *changes.links) list.push_back(link.toJson());
    json["links"] = std::move(list);
  }
  if (changes.clearPendingLink) {
    json["pendingLink"] = nullptr;
  } else if (changes.pendingLink) {
    json["pendingLink"] = changes.pendingLink->toJson();
  }
  return fromJson(json);
}

DeploymentTLSMode DeploymentServer::certificateMode() const {
  if (!tlsMode.isEmpty()) {
    const auto mode = deploymentTlsModeFromName(utf8(tlsMode));
    if (!mode) throw FormatError("Unsupported TLS mode: " + utf8(tlsMode));
    return *mode;
  }
  if (!tlsCert.isEmpty() || !tlsKey.isEmpty()) return DeploymentTLSMode::existing;
  return DeploymentTLSMode::selfsigned;
}

QString DeploymentServer::certificateName() const {
  if (!tlsName.isEmpty()) return tlsName;
  return certificateMode() == DeploymentTLSMode::selfsigned ? host : QString();
}

bool DeploymentServer::usesLocalCertificate() const {
  return certificateMode() == DeploymentTLSMode::existing && tlsSource == QLatin1String("local");
}

bool DeploymentServer::isReady() const {
  return status == QLatin1String("ready") && (remoteDetected || !publicKey.isEmpty());
}

bool DeploymentServer::canRetryGeneration() const {
  return pendingDeletionId.isEmpty() && pendingLink.has_value() &&
         (isReady() || status == QLatin1String("unverified"));
}

std::vector<DeploymentLink> DeploymentServer::configurationLinks() const {
  std::vector<DeploymentLink> result;
  for (const DeploymentLink& link : links)
    if (link.id() != pendingDeletionId) result.push_back(link);
  if (pendingLink) result.push_back(*pendingLink);
  return result;
}

namespace {

bool serverHoldsLink(const DeploymentServer& server, const QString& id) {
  for (const DeploymentLink& link : server.links)
    if (link.id() == id) return true;
  return false;
}

}  // namespace

bool DeploymentServer::canDeleteLink(const DeploymentLink& link) const {
  if (!(isReady() || status == QLatin1String("unverified"))) return false;
  if (pendingLink) return false;
  if (!pendingDeletionId.isEmpty() && pendingDeletionId != link.id()) return false;
  return serverHoldsLink(*this, link.id());
}

bool DeploymentServer::canShareLink(const DeploymentLink& link) const {
  if (!(isReady() || status == QLatin1String("unverified"))) return false;
  if (pendingDeletionId == link.id()) return false;
  if (link.shareUnavailable) return false;
  if (link.protocol == DeploymentProtocol::wireguard && link.clientPrivateKey.isEmpty()) return false;
  if (!serverHoldsLink(*this, link.id())) return false;
  if (deploymentProtocolTls(link.protocol)) {
    try {
      const DeploymentServer effective = linkServer(link);
      if (effective.certificateMode() == DeploymentTLSMode::selfsigned &&
          !isLowerHexDigest(effective.tlsFingerprint))
        return false;
    } catch (const std::exception&) {
      return false;
    }
  }
  return true;
}

bool DeploymentServer::canUsePort(DeploymentProtocol protocol, int port, bool usesLocalNetwork,
                                  const std::optional<QString>& excludingLinkId) const {
  if (port < 1 || port > 65535) return false;
  const bool tcp = deploymentProtocolUsesTcp(protocol);
  const bool udp = deploymentProtocolUsesUdp(protocol);
  const QString number = QString::number(port);
  if (tcp && reservedPorts.contains(QStringLiteral("tcp:") + number)) return false;
  if (udp && reservedPorts.contains(QStringLiteral("udp:") + number)) return false;
  if (protocol == DeploymentProtocol::vless) return port == this->port;
  if (tcp && (port == sshPort || port == this->port)) return false;
  for (const DeploymentLink& other : configurationLinks()) {
    if (excludingLinkId && other.id() == *excludingLinkId) continue;
    const int otherPort = other.port == 0 ? this->port : other.port;
    if (otherPort != port) continue;
    if (other.protocol == protocol && !usesLocalNetwork && !other.usesLocalNetwork()) continue;
    if (tcp && deploymentProtocolUsesTcp(other.protocol)) return false;
    if (udp && deploymentProtocolUsesUdp(other.protocol)) return false;
  }
  return true;
}

DeploymentServer DeploymentServer::linkServer(const DeploymentLink& link) const {
  if (!link.connection.is_object() || link.connection.empty()) return *this;
  // Only the server's own fields matter to a link; leaving the account lists
  // out keeps exporting every link of a large server linear.
  Json json = jsonOf(false);
  for (const auto& [key, value] : link.connection.items()) json[key] = value;
  return fromJson(json);
}

}  // namespace zelk
