#include <QByteArray>

#include "core/i18n/app_i18n.h"
#include "core/text/base64_codec.h"
#include "core/text/ip_literal.h"
#include "core/text/uri_reader.h"
#include "features/deployment/models/deployment_errors.h"
#include "features/deployment/models/deployment_server.h"

namespace zelk {
namespace {

using Json = nlohmann::ordered_json;

std::string shareLinkVmess(const DeploymentServer& server, const DeploymentLink& link, int port,
                           bool pinned) {
  const bool tls = link.protocol == DeploymentProtocol::vmessTls;
  Json object = Json::object();
  object["v"] = "2";
  object["ps"] = link.name.toStdString();
  object["add"] = server.host.toStdString();
  object["port"] = std::to_string(port);
  object["id"] = link.uuid.toStdString();
  object["aid"] = "0";
  object["scy"] = "auto";
  object["net"] = "tcp";
  object["type"] = "none";
  object["tls"] = tls ? "tls" : "";
  object["sni"] = tls ? server.certificateName().toStdString() : std::string();
  if (pinned) object["pinSHA256"] = server.tlsFingerprint.toStdString();
  std::string out = "vmess://";
  out += base64::encode(object.dump());
  return out;
}

// The Reality key pair serves WireGuard too: the stored base64url key is
// written in the standard alphabet WireGuard clients expect.
std::string shareLinkWireguardServerKey(const QString& publicKey) {
  const auto bytes = base64::decodeAny(publicKey.toStdString());
  return bytes ? base64::encode(*bytes) : std::string();
}

}  // namespace

QString DeploymentServer::linkFor(const DeploymentLink& link) const {
  if (link.shareUnavailable ||
      (link.protocol == DeploymentProtocol::wireguard && link.clientPrivateKey.isEmpty()))
    throw deployment::DeploymentStateError(
        "This remote account does not contain enough information to export a link");
  // A copy only when the link overrides something; the record itself otherwise.
  std::optional<DeploymentServer> overridden;
  if (link.connection.is_object() && !link.connection.empty()) overridden = linkServer(link);
  const DeploymentServer& server = overridden ? *overridden : *this;
  const int port = link.port == 0 ? server.port : link.port;
  const bool tls = deploymentProtocolTls(link.protocol);
  const bool pinned = tls && server.certificateMode() == DeploymentTLSMode::selfsigned;
  if (pinned && !isLowerHexDigest(server.tlsFingerprint))
    throw deployment::DeploymentStateError(AppI18n::pickCurrent(
        QStringLiteral("Deploy the TLS certificate first"), QStringLiteral("请先完成证书部署")));

  if (link.protocol == DeploymentProtocol::vmess || link.protocol == DeploymentProtocol::vmessTls)
    return QString::fromStdString(shareLinkVmess(server, link, port, pinned));

  const std::string uuid = link.uuid.toStdString();
  std::string userInfo;
  std::vector<std::pair<std::string, std::string>> query;
  switch (link.protocol) {
    case DeploymentProtocol::vless:
      userInfo = uuid;
      query = {{"encryption", "none"},
               {"type", "tcp"},
               {"security", "reality"},
               {"fp", "chrome"},
               {"sni", server.sni.toStdString()},
               {"flow", "xtls-rprx-vision"},
               {"pbk", server.publicKey.toStdString()},
               {"sid", server.shortId.toStdString()}};
      break;
    case DeploymentProtocol::vlessTls:
      userInfo = uuid;
      query = {{"encryption", "none"}, {"type", "tcp"}, {"security", "tls"}, {"fp", "chrome"}, {"sni", ""}};
      break;
    case DeploymentProtocol::trojan:
    case DeploymentProtocol::hysteria2:
      userInfo = uuid;
      break;
    case DeploymentProtocol::ss: {
      std::string credential = base64::encodeUrlNoPad("aes-128-gcm:" + uuid);
      std::erase(credential, '=');
      userInfo = credential;
      break;
    }
    case DeploymentProtocol::socks5:
    case DeploymentProtocol::http:
    case DeploymentProtocol::https:
      userInfo = link.username.toStdString();
      userInfo += ':';
      userInfo += uuid;
      break;
    case DeploymentProtocol::wireguard:
      userInfo = UriWriter::encodeComponent(link.clientPrivateKey.toStdString());
      query = {{"public-key", shareLinkWireguardServerKey(server.publicKey)},
               {"ip", link.clientAddress.toStdString()},
               {"mtu", "1420"},
               {"allowed-ips", "0.0.0.0/0"},
               {"udp", "1"}};
      break;
    case DeploymentProtocol::vmess:
    case DeploymentProtocol::vmessTls:
      break;
  }
  if (tls) {
    const std::string name = server.certificateName().toStdString();
    bool rewritten = false;
    for (auto& [key, value] : query) {
      if (key == "sni") {
        value = name;
        rewritten = true;
      }
    }
    if (!rewritten) query.emplace_back("sni", name);
    if (pinned) query.emplace_back("pinSHA256", server.tlsFingerprint.toStdString());
  }

  UriLink uri;
  uri.scheme = link.protocol == DeploymentProtocol::vlessTls ? "vless" : deploymentProtocolKey(link.protocol);
  uri.userInfo = UriWriter::encodeUserInfoKeepingEscapes(userInfo);
  uri.host = server.host.toStdString();
  uri.port = port;
  uri.query = std::move(query);
  std::string text = UriWriter::write(uri);
  text += '#';
  text += UriWriter::encodeFragmentKeepingEscapes(link.name.toStdString());
  return QString::fromStdString(text);
}

}  // namespace zelk
