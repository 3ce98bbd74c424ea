/*
 * Reads proxy share links into ParsedNodeLink values with protocol, name, server, port and TLS
 * flag. parse() picks a reader by the link's scheme: links shaped like a URI go through
 * readGeneric(), while ss, ssr and vmess have readers of their own because their content may be
 * base64 text. The readers report bad input by throwing. parseImport() turns such an error into a
 * refusal of the whole text with the line number, whereas parseSubscription() drops the line and
 * goes on.
 */
#include "features/nodes/services/node_link_parser.h"

#include <QSet>
#include <nlohmann/json.hpp>

#include "core/text/base64_codec.h"
#include "core/text/json_depth.h"
#include "core/text/uri_reader.h"
#include "core/text/utf8_text.h"
#include "features/nodes/models/json_values.h"

namespace zelk {
namespace {

using plain_json = nlohmann::json;

[[noreturn]] void refuse(const QString& message) { throw NodeLinkParseException(message); }

QString qs(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// A whole number that can be a port; anything else is 0.
int portOf(std::string_view text) {
  // Callers take 0 as "no port": "443" gives 443, while "0", "70000" and "abc" give 0. The range
  // check comes before the cast, so the narrowing loses nothing.
  const auto n = text::parseWholeNumber(text);
  // Beyond 65535 there is no endpoint either; such ports count as missing.
  if (!n || *n <= 0 || *n > 65535) return 0;
  return static_cast<int>(*n);
}

// Takes the brackets off an IPv6 host, "[::1]" to "::1"; other names pass unchanged.
QString withoutBrackets(QString server) {
  if (server.startsWith(QLatin1Char('['))) server.remove(0, 1);
  if (server.endsWith(QLatin1Char(']'))) server.chop(1);
  return server;
}

ParsedNodeLink readGeneric(std::string_view link, NodeProtocol protocol, int fallbackPort) {
  const UriParts uri = UriReader::read(link);
  // Only two parameters matter here; the later of repeated names wins.
  std::string securityParam;
  std::string tlsParam;
  if (uri.hasQuery) {
    for (auto& [name, value] : UriReader::formPairs(uri.query)) {
      if (name == "security")
        securityParam = std::move(value);
      else if (name == "tls")
        tlsParam = std::move(value);
    }
  }
  const auto param = [&](std::string_view name) {
    return text::toLower(name == "security" ? securityParam : tlsParam);
  };
  const int port = uri.port.value_or(fallbackPort);
  if (uri.host.empty() || port <= 0)
    refuse(QString::fromLatin1(keyUtf8(protocol)) + QStringLiteral(" 链接缺少 host/port"));
  // Has to happen before the name is set, because a link without a fragment is named after the
  // final protocol.
  if (protocol == NodeProtocol::vlessVision && param("security") == "reality")
    protocol = NodeProtocol::vlessReality;

  ParsedNodeLink parsed;
  parsed.protocol = protocol;
  // A fragment with broken percent escapes is kept as written; a bad name does not make the link
  // unusable.
  const auto fragment = text::tryPercentDecode(uri.fragment);
  parsed.name = fragment ? qs(*fragment) : qs(uri.fragment);
  if (parsed.name.isEmpty()) parsed.name = label(protocol) + QStringLiteral(" 节点");
  parsed.server = withoutBrackets(qs(uri.host));
  parsed.port = port;
  const std::string security = param("security");
  const std::string tls = param("tls");
  parsed.tls = security == "tls" || security == "reality" || tls == "1" || tls == "true";
  return parsed;
}

ParsedNodeLink readShadowsocks(std::string_view link) {
  std::string_view body = link.substr(5);
  ParsedNodeLink parsed;
  parsed.protocol = NodeProtocol::shadowsocks;
  // The name is cut off first: it may hold an "@" or ":" that would mislead the searches below,
  // and it is not part of the base64 text.
  const std::size_t hash = body.find('#');
  if (hash != std::string_view::npos) {
    parsed.name = qs(text::percentDecode(body.substr(hash + 1)));
    body = body.substr(0, hash);
  } else {
    parsed.name = QStringLiteral("SS 节点");
  }
  std::string text(body);
  // The last "@" counts, since a password may contain one: in "method:p@ss@host:8388" the address
  // is "host:8388". With no "@" the whole body is taken as base64; if that does not decode, the
  // text stays and is refused below.
  std::size_t at = text.rfind('@');
  if (at == std::string::npos) {
    if (auto decoded = base64::decodeLinkText(body)) text = std::move(*decoded);
    at = text.rfind('@');
  }
  if (at == std::string::npos) refuse(QStringLiteral("ss 链接缺少 @"));
  std::string_view address = std::string_view(text).substr(at + 1);
  address = address.substr(0, address.find('?'));
  // SIP002 lets one "/" close the address before the plug-in query ("host:port/?plugin=").
  if (address.ends_with('/')) address.remove_suffix(1);
  // The last colon parts the port, so the colons inside "[::1]:8388" do not matter.
  const std::size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) refuse(QStringLiteral("ss 链接缺少端口"));
  const QString server = withoutBrackets(qs(address.substr(0, colon)));
  const int port = portOf(address.substr(colon + 1));
  if (address.substr(0, colon).empty() || port == 0) refuse(QStringLiteral("ss server/port 无效"));
  parsed.server = server;
  parsed.port = port;
  return parsed;
}

ParsedNodeLink readShadowsocksR(std::string_view link) {
  const auto invalid = [] { refuse(QStringLiteral("ssr 链接格式无效")); };
  const auto decoded = base64::decodeLinkText(link.substr(6));
  if (!decoded) invalid();
  const std::string_view payload(*decoded);
  const std::size_t q = payload.find("/?");
  // The part before "/?" is a list split at colons, with host and port first. Without "/?" `q` is
  // npos and substr() takes the whole payload.
  const auto pieces = text::split(payload.substr(0, q), ':');
  if (pieces.size() < 6) invalid();
  const int port = portOf(pieces[1]);
  if (port == 0) invalid();
  ParsedNodeLink parsed;
  parsed.protocol = NodeProtocol::shadowsocksR;
  parsed.server = qs(pieces[0]);
  parsed.port = port;
  parsed.name = QStringLiteral("SSR 节点");
  if (q != std::string_view::npos) {
    try {
      for (const auto& [name, value] : UriReader::formPairs(payload.substr(q + 2))) {
        // Other parameters and empty remarks are passed over, so the default name stays; of
        // several remarks the last one wins.
        if (name != "remarks" || value.empty()) continue;
        const auto remarks = base64::decodeLinkText(value);
        if (!remarks) invalid();
        parsed.name = qs(*remarks);
      }
    } catch (const NodeLinkParseException&) {
      throw;
    } catch (const FormatError&) {
      // Broken parameters refuse the link with the same message as a broken payload.
      invalid();
    }
  }
  return parsed;
}

ParsedNodeLink readVmess(std::string_view link) {
  std::string error;
  const auto decoded = base64::decodeLinkText(text::trim(link.substr(8)), &error);
  if (!decoded) refuse(QStringLiteral("vmess base64 解码失败: ") + qs(error));
  // Same nesting cap as the entry translation: no hostile depth reaches the JSON reader.
  text::checkJsonDepth(*decoded);
  plain_json payload;
  try {
    payload = plain_json::parse(*decoded);
  } catch (const plain_json::exception& e) {
    // Turned into the project's own error type, so that callers need not know the JSON library.
    throw FormatError(e.what());
  }
  if (!payload.is_object()) refuse(QStringLiteral("vmess JSON 格式错误"));
  const auto textOf = [&](const char* name) -> std::optional<std::string> {
    const auto it = payload.find(name);
    // Null counts as absent, so a null "ps" lets "name" supply the node's name, and a null "add"
    // or "port" refuses the link.
    if (it == payload.end() || it->is_null()) return std::nullopt;
    return jsonvalue::textOf(nlohmann::ordered_json(*it));
  };
  const std::string server = textOf("add").value_or("");
  const int port = portOf(textOf("port").value_or(""));
  if (server.empty() || port == 0) refuse(QStringLiteral("vmess 缺少 add/port"));
  ParsedNodeLink parsed;
  parsed.protocol = NodeProtocol::vmess;
  parsed.server = withoutBrackets(qs(server));
  parsed.port = port;
  const auto name = textOf("ps") ? textOf("ps") : textOf("name");
  parsed.name = name ? qs(*name) : QStringLiteral("VMess 节点");
  parsed.tls = text::toLower(textOf("tls").value_or("")) == "tls";
  return parsed;
}

struct Fallback {
  std::string_view prefix;
  NodeProtocol protocol;
  int port;
};

constexpr Fallback kFallbacks[] = {
    {"http://", NodeProtocol::http, 80},       {"https://", NodeProtocol::http, 443},
    {"socks://", NodeProtocol::socks5, 1080},  {"socks5://", NodeProtocol::socks5, 1080},
    {"snell://", NodeProtocol::snell, 8000},   {"anytls://", NodeProtocol::anyTls, 443},
    {"mieru://", NodeProtocol::mieru, 2999},   {"sudoku://", NodeProtocol::sudoku, 443},
    {"masque://", NodeProtocol::masque, 443},  {"trusttunnel://", NodeProtocol::trustTunnel, 443},
    {"ssh://", NodeProtocol::ssh, 22},         {"wireguard://", NodeProtocol::wireGuard, 51820},
    {"wg://", NodeProtocol::wireGuard, 51820},
};

bool startsWith(std::string_view text, std::string_view prefix) {
  // substr() stops at the end of the text, so a text shorter than the prefix simply compares
  // unequal.
  return text.substr(0, prefix.size()) == prefix;
}

QStringList splitLines(const QString& text) {
  QString normalized = text;
  // The pair goes first. Replacing "\r" alone beforehand would make two breaks of each "\r\n" and
  // double the line numbers parseImport() reports.
  normalized.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
  normalized.replace(QLatin1Char('\r'), QLatin1Char('\n'));
  return normalized.split(QLatin1Char('\n'));
}

}  // namespace

QString ParsedNodeLink::toString() const {
  return QStringLiteral("ParsedNodeLink(") + name + QStringLiteral(", ") + key(protocol) +
         QStringLiteral(", ") + server + QLatin1Char(':') + QString::number(port) + QLatin1Char(')');
}

ParsedNodeLink NodeLinkParser::parse(const QString& input) {
  const std::string utf8 = input.toStdString();
  const std::string_view link = text::trim(utf8);
  if (link.empty()) refuse(QStringLiteral("链接为空"));

  ParsedNodeLink parsed;
  if (startsWith(link, "vless://"))
    parsed = readGeneric(link, NodeProtocol::vlessVision, 0);
  else if (startsWith(link, "trojan://"))
    parsed = readGeneric(link, NodeProtocol::trojan, 0);
  else if (startsWith(link, "vmess://"))
    parsed = readVmess(link);
  else if (startsWith(link, "hysteria2://") || startsWith(link, "hy2://"))
    parsed = readGeneric(link, NodeProtocol::hysteria2, 0);
  else if (startsWith(link, "tuic://"))
    parsed = readGeneric(link, NodeProtocol::tuic, 0);
  else if (startsWith(link, "ss://"))
    parsed = readShadowsocks(link);
  else if (startsWith(link, "ssr://"))
    parsed = readShadowsocksR(link);
  else {
    const Fallback* match = nullptr;
    for (const Fallback& f : kFallbacks)
      if (startsWith(link, f.prefix)) {
        match = &f;
        break;
      }
    if (!match) refuse(QStringLiteral("不支持的协议：") + qs(link.substr(0, link.find("://"))));
    parsed = readGeneric(link, match->protocol, match->port);
  }
  // Set here for all schemes, because the readers leave it empty; it is the trimmed input, not a
  // rebuilt link.
  parsed.link = qs(link);
  return parsed;
}

std::optional<ParsedNodeLink> NodeLinkParser::tryParse(const QString& text) {
  try {
    return parse(text);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

QList<ParsedNodeLink> NodeLinkParser::parseImport(const QString& text) {
  QList<ParsedNodeLink> links;
  QSet<QString> seen;
  const QStringList lines = splitLines(text);
  for (qsizetype i = 0; i < lines.size(); ++i) {
    const QString line = lines[i].trimmed();
    if (line.isEmpty()) continue;
    ParsedNodeLink parsed;
    try {
      parsed = parse(line);
    } catch (const std::exception&) {
      // Blank lines are counted too, so the number fits the text as the user pasted it.
      refuse(QStringLiteral("第 ") + QString::number(i + 1) +
             QStringLiteral(" 行链接无效，请检查协议、服务器和端口"));
    }
    // Only lines with identical text are duplicates; the same server under another name is kept.
    // The first occurrence sets the position.
    if (seen.contains(line)) continue;
    seen.insert(line);
    links.append(parsed);
  }
  if (links.isEmpty()) refuse(QStringLiteral("请粘贴节点链接"));
  return links;
}

// Unlike parseImport(), keeps duplicates, skips lines starting with "#" and returns an empty list
// when no line can be read.
QList<ParsedNodeLink> NodeLinkParser::parseSubscription(const QString& text) {
  QList<ParsedNodeLink> links;
  for (const QString& raw : splitLines(text)) {
    const QString line = raw.trimmed();
    if (line.isEmpty() || line.startsWith(QLatin1Char('#'))) continue;
    if (auto parsed = tryParse(line)) links.append(std::move(*parsed));
  }
  return links;
}

}  // namespace zelk
