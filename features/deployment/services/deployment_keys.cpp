/*
 * Checks key pairs printed by Xray, converts keys for WireGuard clients and picks free client
 * addresses. Parsing relies on deploymentPublicKey to derive the public key again, and each
 * failure except an undecodable WireGuard key is reported as a FormatError.
 */
#include "features/deployment/services/deployment_keys.h"

#include <QSet>

#include "core/i18n/app_i18n.h"
#include "core/text/base64_codec.h"
#include "core/text/format_error.h"
#include "features/deployment/services/deployment_config.h"

namespace zelk {

std::pair<QString, QString> parseDeploymentKeys(const QString& text) {
  QString privateKey;
  QString publicKey;
  for (const QString& line : text.split(QLatin1Char('\n'))) {
    const qsizetype colon = line.indexOf(QLatin1Char(':'));
    // Lines without a colon are skipped, so blank lines and other output do no harm.
    if (colon < 0) continue;
    const QString label = line.left(colon).trimmed().toLower();
    const QString value = line.mid(colon + 1).trimmed();
    if (label.contains(QLatin1String("private"))) privateKey = value;
    if (label.contains(QLatin1String("public")) || label.startsWith(QLatin1String("password")))
      publicKey = value;
  }
  bool valid = !privateKey.isEmpty() && !publicKey.isEmpty();
  if (valid) {
    try {
      // The decoded bytes are compared, not the texts, so a difference in base64 spelling alone
      // does not reject a pair.
      const auto given = base64::decodeAny(publicKey.toStdString());
      const auto derived = base64::decodeAny(deploymentPublicKey(privateKey).toStdString());
      valid = given && derived && *given == *derived;
    } catch (const FormatError&) {
      valid = false;
    }
  }
  if (!valid)
    throw FormatError(
        AppI18n::pickCurrent(QStringLiteral("Cannot parse Xray keys"), QStringLiteral("无法解析 Xray 密钥"))
            .toStdString());
  return {privateKey, publicKey};
}

QString deploymentWireGuardKey(const QString& base64Url) {
  const auto bytes = base64::decodeAny(base64Url.toStdString());
  return bytes ? QString::fromStdString(base64::encode(*bytes)) : QString();
}

QString deploymentNextWireGuardAddress(const DeploymentServer& server) {
  QSet<QString> used;
  for (const DeploymentLink& link : server.configurationLinks())
    if (link.protocol == DeploymentProtocol::wireguard) used.insert(link.clientAddress);
  for (int i = 2; i <= 65534; ++i) {
    const QString address = QStringLiteral("10.66.%1.%2").arg(i / 256).arg(i % 256);
    if (!used.contains(address)) return address;
  }
  throw FormatError(AppI18n::pickCurrent(QStringLiteral("No unused WireGuard client address"),
                                         QStringLiteral("没有可用的 WireGuard 客户端地址"))
                        .toStdString());
}

}  // namespace zelk
