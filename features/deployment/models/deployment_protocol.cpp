#include "features/deployment/models/deployment_protocol.h"

namespace zelk {
namespace {

struct DeploymentProtocolRow {
  const char* key;
  const char* label;
  const char* xray;
  bool tls;
  bool udpOnly;
};

// Indexed by the enum's declaration order.
constexpr std::array<DeploymentProtocolRow, 11> kDeploymentProtocolRows = {{
    {"vless", "VLESS Vision + Reality", "vless", false, false},
    {"vless-tls", "VLESS + TLS", "vless", true, false},
    {"vmess", "VMess (TCP)", "vmess", false, false},
    {"vmess-tls", "VMess + TLS", "vmess", true, false},
    {"trojan", "Trojan + TLS", "trojan", true, false},
    {"ss", "Shadowsocks (aes-128-gcm)", "shadowsocks", false, false},
    {"socks5", "SOCKS5", "socks", false, false},
    {"http", "HTTP", "http", false, false},
    {"https", "HTTPS", "http", true, false},
    {"hysteria2", "Hysteria2", "hysteria", true, true},
    {"wireguard", "WireGuard", "wireguard", false, true},
}};

const DeploymentProtocolRow& deploymentProtocolRow(DeploymentProtocol protocol) {
  return kDeploymentProtocolRows[static_cast<std::size_t>(protocol)];
}

}  // namespace

const char* deploymentProtocolKey(DeploymentProtocol protocol) { return deploymentProtocolRow(protocol).key; }

QString deploymentProtocolLabel(DeploymentProtocol protocol) {
  return QString::fromUtf8(deploymentProtocolRow(protocol).label);
}

std::optional<DeploymentProtocol> deploymentProtocolFromKey(std::string_view key) {
  for (DeploymentProtocol protocol : kAllDeploymentProtocols)
    if (key == deploymentProtocolRow(protocol).key) return protocol;
  return std::nullopt;
}

bool deploymentProtocolTls(DeploymentProtocol protocol) { return deploymentProtocolRow(protocol).tls; }
bool deploymentProtocolUdpOnly(DeploymentProtocol protocol) {
  return deploymentProtocolRow(protocol).udpOnly;
}
bool deploymentProtocolUsesTcp(DeploymentProtocol protocol) { return !deploymentProtocolUdpOnly(protocol); }

bool deploymentProtocolUsesUdp(DeploymentProtocol protocol) {
  return deploymentProtocolUdpOnly(protocol) || protocol == DeploymentProtocol::ss ||
         protocol == DeploymentProtocol::socks5;
}

const char* deploymentXrayProtocol(DeploymentProtocol protocol) {
  return deploymentProtocolRow(protocol).xray;
}

const char* deploymentTlsModeName(DeploymentTLSMode mode) {
  switch (mode) {
    case DeploymentTLSMode::selfsigned:
      return "selfsigned";
    case DeploymentTLSMode::acme:
      return "acme";
    case DeploymentTLSMode::existing:
      return "existing";
  }
  return "selfsigned";
}

std::optional<DeploymentTLSMode> deploymentTlsModeFromName(std::string_view name) {
  for (DeploymentTLSMode mode :
       {DeploymentTLSMode::selfsigned, DeploymentTLSMode::acme, DeploymentTLSMode::existing})
    if (name == deploymentTlsModeName(mode)) return mode;
  return std::nullopt;
}

const char* deploymentAuthMethodKey(DeploymentAuthMethod method) {
  return method == DeploymentAuthMethod::password ? "password" : "private_key";
}

}  // namespace zelk
