#pragma once

#include <array>
#include <optional>

#include <QString>
#include <QStringView>

namespace zelk {

enum class NodeProtocol {
  vlessVision,
  vlessReality,
  trojan,
  vmess,
  hysteria2,
  tuic,
  shadowsocks,
  shadowsocksR,
  socks5,
  http,
  snell,
  anyTls,
  mieru,
  sudoku,
  masque,
  trustTunnel,
  ssh,
  wireGuard,
  unknown,
};

inline constexpr std::array<NodeProtocol, 19> kAllNodeProtocols = {
    NodeProtocol::vlessVision, NodeProtocol::vlessReality, NodeProtocol::trojan,  NodeProtocol::vmess,
    NodeProtocol::hysteria2,   NodeProtocol::tuic,         NodeProtocol::shadowsocks,
    NodeProtocol::shadowsocksR, NodeProtocol::socks5,      NodeProtocol::http,    NodeProtocol::snell,
    NodeProtocol::anyTls,      NodeProtocol::mieru,        NodeProtocol::sudoku,  NodeProtocol::masque,
    NodeProtocol::trustTunnel, NodeProtocol::ssh,          NodeProtocol::wireGuard, NodeProtocol::unknown};

// Stored key ("vless-vision", "ss", ...) and short display label ("VLESS-V", "SS", ...).
const char* keyUtf8(NodeProtocol protocol);
QString key(NodeProtocol protocol);
QString label(NodeProtocol protocol);

// Stored keys plus the aliases old records and core type names use ("socks",
// "https", "wg", "hy2", any "vless..." text). No text gives unknown.
NodeProtocol nodeProtocolFromKey(std::optional<QStringView> text);
NodeProtocol nodeProtocolFromKeyUtf8(std::string_view text);

enum class NodeIpType { home, idc, iplc, unknown };

QString key(NodeIpType type);
QString label(NodeIpType type);
NodeIpType nodeIpTypeFromKey(std::optional<QStringView> text);

enum class NodeStatus { active, unreachable, expired, disabled, unknown };

QString key(NodeStatus status);
QString label(NodeStatus status);  // Chinese; other languages come from the text lookup

enum class NodeTestPhase { ping, connection };

// Outcome of one combined test; 0 means that step failed.
struct NodeTestResult {
  int pingMs = 0;
  int connectionMs = 0;
  bool ok() const { return connectionMs > 0; }
};

}  // namespace zelk
