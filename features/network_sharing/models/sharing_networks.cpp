#include "features/network_sharing/models/sharing_networks.h"

#include <QHostAddress>
#include <QRegularExpression>

#include "core/i18n/app_i18n.h"
#include "core/text/format_error.h"

namespace zelk {

namespace {

constexpr int kMaxSharingNetworks = 32;
constexpr qsizetype kMaxSharingNetworksText = 2048;

[[noreturn]] void failSharingNetworks(const QString& text) { throw FormatError(text.toStdString()); }

// Dotted quads only: QHostAddress would also take "10", "10.1" or octal-looking
// forms, which nobody means as a subnet.
bool isSharingIpv4Text(const QString& text) {
  static const QRegularExpression quad(
      QStringLiteral(R"(^(25[0-5]|2[0-4]\d|1\d\d|[1-9]?\d)(\.(25[0-5]|2[0-4]\d|1\d\d|[1-9]?\d)){3}$)"));
  return quad.match(text).hasMatch();
}

}  // namespace

QStringList parseSharingNetworks(const QString& text) {
  static const QRegularExpression separators(QStringLiteral(R"([\s,;]+)"));
  QStringList entries;
  for (const QString& piece : text.split(separators, Qt::SkipEmptyParts)) {
    if (!entries.contains(piece)) entries.append(piece);
  }
  if (entries.isEmpty() || entries.size() > kMaxSharingNetworks || text.size() > kMaxSharingNetworksText) {
    failSharingNetworks(
        AppI18n::pickCurrent(QStringLiteral("Enter the allowed LAN subnets, for example 192.168.8.0/24"),
                             QStringLiteral("请填写允许访问的局域网网段，例如 192.168.8.0/24")));
  }
  static const QRegularExpression digits(QStringLiteral("^(0|[1-9][0-9]{0,2})$"));
  for (const QString& entry : entries) {
    const QStringList parts = entry.split(QLatin1Char('/'));
    const bool ipv4 = parts.size() == 2 && isSharingIpv4Text(parts[0]);
    QHostAddress address;
    // A zone ("fe80::1%eth0") names an interface, not a network.
    const bool ipv6 = parts.size() == 2 && !ipv4 && !parts[0].contains(QLatin1Char('%')) &&
                      parts[0].contains(QLatin1Char(':')) && address.setAddress(parts[0]) &&
                      address.protocol() == QAbstractSocket::IPv6Protocol;
    if ((!ipv4 && !ipv6) || !digits.match(parts[1]).hasMatch()) {
      failSharingNetworks(
          AppI18n::pickCurrent(QStringLiteral("Invalid LAN subnet"), QStringLiteral("局域网网段格式无效")));
    }
    const int prefix = parts[1].toInt();
    bool allowed = false;
    if (ipv4) {
      const QStringList octets = parts[0].split(QLatin1Char('.'));
      const int a = octets[0].toInt();
      const int b = octets[1].toInt();
      allowed =
          prefix <= 32 && ((a == 10 && prefix >= 8) || (a == 172 && b >= 16 && b <= 31 && prefix >= 12) ||
                           (a == 192 && b == 168 && prefix >= 16));
    } else {
      // IPv4-mapped forms are IPv6 texts whose first byte is 0: never unique-local.
      const Q_IPV6ADDR bytes = QHostAddress(parts[0]).toIPv6Address();
      allowed = prefix >= 7 && prefix <= 128 && (bytes[0] & 0xFE) == 0xFC;
    }
    if (!allowed) {
      failSharingNetworks(AppI18n::pickCurrent(QStringLiteral("Only private LAN subnets are allowed"),
                                               QStringLiteral("仅支持私有局域网网段")));
    }
  }
  return entries;
}

}  // namespace zelk
