#include "free_subscriptions/ip_browser/node_ip_browser_result.h"

#include <QRegularExpression>

namespace zelk {

namespace {

QString jsonText(const nlohmann::json& value) {
  if (value.is_string()) return QString::fromStdString(value.get<std::string>());
  if (value.is_number_integer()) return QString::number(value.get<std::int64_t>());
  if (value.is_number()) return QString::number(value.get<double>());
  return {};
}

}  // namespace

bool isPublicIPAddress(const QHostAddress& address) {
  if (address.isNull() || address.isLoopback() || address.isLinkLocal() || address.isMulticast())
    return false;
  if (address.protocol() == QAbstractSocket::IPv4Protocol) {
    const quint32 v4 = address.toIPv4Address();
    const int a = int(v4 >> 24);
    const int b = int((v4 >> 16) & 0xFF);
    const int c = int((v4 >> 8) & 0xFF);
    if (a == 0 || a == 10 || a == 127 || a >= 224) return false;
    if (a == 100 && b >= 64 && b <= 127) return false;
    if (a == 169 && b == 254) return false;
    if (a == 172 && b >= 16 && b <= 31) return false;
    if (a == 192 && (b == 168 || b == 0)) return false;
    if (a == 198 && (b == 18 || b == 19)) return false;
    if (a == 198 && b == 51 && c == 100) return false;
    if (a == 203 && b == 0 && c == 113) return false;
    return true;
  }
  if (address.protocol() == QAbstractSocket::IPv6Protocol) {
    const Q_IPV6ADDR v6 = address.toIPv6Address();
    if ((v6[0] & 0xE0) != 0x20) return false;  // outside 2000::/3
    return !(v6[0] == 0x20 && v6[1] == 0x01 && v6[2] == 0x0D && v6[3] == 0xB8);
  }
  return false;
}

std::optional<NodeIPBrowserResult> nodeIPBrowserResultFromPage(const nlohmann::json& value,
                                                               const QString& kind) {
  if (!value.is_object()) return std::nullopt;
  const bool ippure = kind == QLatin1String("ippure");
  if (!ippure && kind != QLatin1String("ping0")) return std::nullopt;
  const auto ip = value.find("ip");
  if (ip == value.end() || !ip->is_string()) return std::nullopt;
  const QHostAddress address(QString::fromStdString(ip->get<std::string>()).trimmed());
  if (address.isNull() || !isPublicIPAddress(address)) return std::nullopt;
  if (ippure && address.protocol() != QAbstractSocket::IPv4Protocol) return std::nullopt;

  const auto typeField = value.find("type");
  if (typeField == value.end()) return std::nullopt;
  QString type = jsonText(*typeField);
  type.remove(QRegularExpression(QStringLiteral("\\s")));
  QString verdict;
  if (type == QStringLiteral("IDC机房IP") || type == QStringLiteral("机房IP")) {
    verdict = QStringLiteral("idc");
  } else if (type == QStringLiteral("家庭宽带IP") || type == QStringLiteral("住宅IP")) {
    verdict = QStringLiteral("home");
  } else {
    return std::nullopt;
  }

  const auto scoreField = value.find("score");
  if (scoreField == value.end()) return std::nullopt;
  static const QRegularExpression ippureScore(QStringLiteral("^([0-9]{1,3})%\\s*(?:.*)$"),
                                              QRegularExpression::DotMatchesEverythingOption);
  static const QRegularExpression ping0Score(QStringLiteral("^([0-9]{1,3})\\s*%?$"));
  const QRegularExpressionMatch match =
      (ippure ? ippureScore : ping0Score).match(jsonText(*scoreField).trimmed());
  if (!match.hasMatch()) return std::nullopt;
  const int score = match.captured(1).toInt();
  if (score > 100) return std::nullopt;
  return NodeIPBrowserResult{verdict, score, kind};
}

}  // namespace zelk
