#pragma once

#include <array>
#include <optional>
#include <string_view>

#include <QString>

namespace zelk {

// The kinds of account a self-hosted server can hold, in declaration order.
enum class DeploymentProtocol {
  vless,
  vlessTls,
  vmess,
  vmessTls,
  trojan,
  ss,
  socks5,
  http,
  https,
  hysteria2,
  wireguard
};

inline constexpr std::array<DeploymentProtocol, 11> kAllDeploymentProtocols = {
    DeploymentProtocol::vless,     DeploymentProtocol::vlessTls, DeploymentProtocol::vmess,
    DeploymentProtocol::vmessTls,  DeploymentProtocol::trojan,   DeploymentProtocol::ss,
    DeploymentProtocol::socks5,    DeploymentProtocol::http,     DeploymentProtocol::https,
    DeploymentProtocol::hysteria2, DeploymentProtocol::wireguard};

// Stored key ("vless-tls", ...), the label shown for it, and its flags.
const char* deploymentProtocolKey(DeploymentProtocol protocol);
QString deploymentProtocolLabel(DeploymentProtocol protocol);
std::optional<DeploymentProtocol> deploymentProtocolFromKey(std::string_view key);
// Uses the server certificate.
bool deploymentProtocolTls(DeploymentProtocol protocol);
// Listens on UDP only.
bool deploymentProtocolUdpOnly(DeploymentProtocol protocol);
bool deploymentProtocolUsesTcp(DeploymentProtocol protocol);
// UDP-only kinds, plus ss and socks5, which listen on TCP and UDP.
bool deploymentProtocolUsesUdp(DeploymentProtocol protocol);
// The Xray "protocol" of the kind's listener.
const char* deploymentXrayProtocol(DeploymentProtocol protocol);

enum class DeploymentTLSMode { selfsigned, acme, existing };
const char* deploymentTlsModeName(DeploymentTLSMode mode);
std::optional<DeploymentTLSMode> deploymentTlsModeFromName(std::string_view name);

enum class DeploymentAuthMethod { password, privateKey };
const char* deploymentAuthMethodKey(DeploymentAuthMethod method);

}  // namespace zelk
