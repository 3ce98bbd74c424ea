/*
 * Translates protocols, IP types and statuses into key texts and display labels, and parses
 * protocol and IP type texts back. Protocols go through one table indexed by enum value, the other
 * two through switches. Parsing is case-sensitive and never fails: absent or unrecognised text
 * becomes the unknown value.
 */
#include "features/nodes/models/node_protocol.h"

#include <string_view>

namespace zelk {
namespace {

struct ProtocolText {
  std::string_view key;
  const char* label;
};

// Row order must equal the numeric order of NodeProtocol, since lookups index by the cast value
// without a bounds check. A new protocol needs its row at the matching position, or later ones get
// the wrong key and label.
constexpr ProtocolText kProtocolTexts[] = {
    {"vless-vision", "VLESS-V"}, {"vless-reality", "VLESS-R"}, {"trojan", "Trojan"},
    {"vmess", "VMess"},          {"hysteria2", "HY2"},         {"tuic", "TUIC"},
    {"ss", "SS"},                {"ssr", "SSR"},               {"socks5", "SOCKS5"},
    {"http", "HTTP"},            {"snell", "Snell"},           {"anytls", "AnyTLS"},
    {"mieru", "Mieru"},          {"sudoku", "Sudoku"},         {"masque", "MASQUE"},
    {"trusttunnel", "TrustTunnel"}, {"ssh", "SSH"},            {"wireguard", "WireGuard"},
    {"unknown", "?"},
};

}  // namespace

// The keys view string literals, so data() is null-terminated and stays valid for the whole run.
const char* keyUtf8(NodeProtocol protocol) { return kProtocolTexts[static_cast<int>(protocol)].key.data(); }
QString key(NodeProtocol protocol) { return QString::fromLatin1(keyUtf8(protocol)); }
QString label(NodeProtocol protocol) {
  return QString::fromLatin1(kProtocolTexts[static_cast<int>(protocol)].label);
}

// Exact keys are tried first; the looser spellings below see only what the table did not match.
NodeProtocol nodeProtocolFromKeyUtf8(std::string_view text) {
  for (NodeProtocol p : kAllNodeProtocols)
    if (text == kProtocolTexts[static_cast<int>(p)].key) return p;
  // Any other text starting with vless lands here: "vless-tcp-reality" gives vlessReality, plain
  // "vless" gives vlessVision.
  if (text.substr(0, 5) == "vless")
    return text.find("reality") != std::string_view::npos ? NodeProtocol::vlessReality
                                                          : NodeProtocol::vlessVision;
  if (text == "socks" || text == "socks5") return NodeProtocol::socks5;
  if (text == "https") return NodeProtocol::http;
  if (text == "wg") return NodeProtocol::wireGuard;
  if (text == "hy2") return NodeProtocol::hysteria2;
  return NodeProtocol::unknown;
}

NodeProtocol nodeProtocolFromKey(std::optional<QStringView> text) {
  if (!text) return NodeProtocol::unknown;
  return nodeProtocolFromKeyUtf8(text->toUtf8().toStdString());
}

// Without a default label, compilers can warn when a new enumerator is not handled; unknown breaks
// out to the shared return.
QString key(NodeIpType type) {
  switch (type) {
    case NodeIpType::home: return QStringLiteral("home");
    case NodeIpType::idc: return QStringLiteral("idc");
    case NodeIpType::iplc: return QStringLiteral("iplc");
    case NodeIpType::unknown: break;
  }
  return QStringLiteral("unknown");
}

QString label(NodeIpType type) {
  switch (type) {
    case NodeIpType::home: return QStringLiteral("家庭");
    case NodeIpType::idc: return QStringLiteral("IDC");
    case NodeIpType::iplc: return QStringLiteral("IPLC");
    case NodeIpType::unknown: break;
  }
  return QStringLiteral("?");
}

// Besides the keys, two longer Chinese texts are accepted. The display labels are not: "IDC" in
// capitals gives unknown.
NodeIpType nodeIpTypeFromKey(std::optional<QStringView> text) {
  if (!text) return NodeIpType::unknown;
  if (*text == u"home" || *text == u"家庭宽带IP") return NodeIpType::home;
  if (*text == u"idc" || *text == u"IDC机房IP") return NodeIpType::idc;
  if (*text == u"iplc") return NodeIpType::iplc;
  return NodeIpType::unknown;
}

QString key(NodeStatus status) {
  switch (status) {
    case NodeStatus::active: return QStringLiteral("active");
    case NodeStatus::unreachable: return QStringLiteral("unreachable");
    case NodeStatus::expired: return QStringLiteral("expired");
    case NodeStatus::disabled: return QStringLiteral("disabled");
    case NodeStatus::unknown: break;
  }
  return QStringLiteral("unknown");
}

QString label(NodeStatus status) {
  switch (status) {
    case NodeStatus::active: return QStringLiteral("在线");
    case NodeStatus::unreachable: return QStringLiteral("不可达");
    case NodeStatus::expired: return QStringLiteral("已过期");
    case NodeStatus::disabled: return QStringLiteral("已禁用");
    case NodeStatus::unknown: break;
  }
  // Unlike the other labels for unknown, this one says the node has not been tested yet.
  return QStringLiteral("未检测");
}

}  // namespace zelk
