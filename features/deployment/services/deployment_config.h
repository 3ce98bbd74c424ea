#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <QString>
#include <nlohmann/json.hpp>

#include "features/deployment/models/deployment_server.h"

namespace zelk {

// The server's Xray configuration as this program writes and edits it. Texts
// in and out are UTF-8 JSON; what is written is compact, members in insertion
// order. Listeners and accounts made by other tools survive every edit.

inline constexpr char kDeploymentRealityTag[] = "tarno-vless-reality";
inline constexpr char kDeploymentCertificateFile[] = "/usr/local/etc/xray/zelk-tls/current/cert.pem";
inline constexpr char kDeploymentKeyFile[] = "/usr/local/etc/xray/zelk-tls/current/key.pem";

// A fresh document for the server's links. Throws deployment::DeploymentStateError
// "Reality keys have not been generated" without a private key or short id.
std::string buildDeploymentConfig(const DeploymentServer& server);
nlohmann::ordered_json buildDeploymentDocument(const DeploymentServer& server);
// The document with the link's account added; the text unchanged when the
// account is there already. server.links are the links already on the server.
std::string addDeploymentLinkToConfig(std::string_view configText, const DeploymentServer& server,
                                      const DeploymentLink& link);
std::string removeDeploymentLinkFromConfig(std::string_view configText, const DeploymentServer& server,
                                           const DeploymentLink& link);
void writeDeploymentMetadata(nlohmann::ordered_json& document, const DeploymentServer& server,
                             const std::vector<DeploymentLink>& links);
// An object with an "inbounds" list, else FormatError "Unable to read the
// remote Xray configuration" (also for text nested too deep or not UTF-8).
nlohmann::ordered_json decodeDeploymentConfig(std::string_view text);

// Readers of listeners of any origin.
std::optional<DeploymentProtocol> deploymentInboundProtocol(const nlohmann::ordered_json& listener);
bool deploymentInboundSupported(const nlohmann::ordered_json& listener, DeploymentProtocol kind);
std::vector<nlohmann::ordered_json> deploymentInboundAccounts(const nlohmann::ordered_json& listener,
                                                              DeploymentProtocol kind);
// Throws FormatError when the credential member is not text.
std::string deploymentAccountCredential(const nlohmann::ordered_json& account, DeploymentProtocol kind);
// The X25519 public key (base64url, unpadded) of a base64url private key.
// Throws FormatError "Invalid remote X25519 key".
QString deploymentPublicKey(const QString& privateKey);

// The text form of a JSON value the way listeners' ports are compared: text
// as it is, numbers as written.
std::string deploymentJsonText(const nlohmann::ordered_json& value);
// A port member read from its decimal text form (a JSON integer or a numeric
// string); anything else, 443.5 among them, gives none.
std::optional<long> deploymentPortOf(const nlohmann::ordered_json& value);

}  // namespace zelk
