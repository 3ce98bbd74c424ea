#include "features/deployment/models/deployment_validation.h"

#include <QRegularExpression>

#include "core/i18n/app_i18n.h"
#include "core/text/format_error.h"
#include "core/text/ip_literal.h"

namespace zelk {
namespace {

[[noreturn]] void refuseServer(const QString& message) { throw FormatError(message.toStdString()); }

bool isIpAddressText(const QString& text) {
  const std::string utf8 = text.toStdString();
  return text::isIpv4Literal(utf8) || text::isIpv6Literal(utf8);
}

}  // namespace

bool isDeploymentDomain(const QString& text) {
  if (text.isEmpty() || text.size() > 253) return false;
  static const QRegularExpression label(QStringLiteral("^[a-zA-Z0-9](?:[a-zA-Z0-9-]*[a-zA-Z0-9])?$"));
  for (const QString& part : text.split(QLatin1Char('.'))) {
    if (part.size() >= 64 || !label.match(part).hasMatch()) return false;
  }
  return true;
}

QString normalizeDeploymentHost(const QString& text) {
  QString host = text.trimmed();
  if (host.startsWith(QLatin1Char('[')) && host.endsWith(QLatin1Char(']')) && host.size() >= 2)
    host = host.mid(1, host.size() - 2);
  if (isIpAddressText(host)) return host;
  if (host.endsWith(QLatin1Char('.'))) host.chop(1);
  if (isDeploymentDomain(host)) return host.toLower();
  refuseServer(AppI18n::pickCurrent(QStringLiteral("Enter a valid IP or hostname"),
                                    QStringLiteral("请输入有效的 IP 或域名")));
}

void validateDeploymentServer(const DeploymentServer& server) {
  normalizeDeploymentHost(server.host);
  const QString username = server.username.trimmed();
  if (server.name.trimmed().isEmpty() || username.isEmpty() || server.username.contains(QChar(0)) ||
      server.username.contains(QLatin1Char('\r')) || server.username.contains(QLatin1Char('\n')))
    refuseServer(AppI18n::pickCurrent(QStringLiteral("Name and SSH username are required"),
                                      QStringLiteral("请填写名称和 SSH 用户名")));
  if (server.authMethod == DeploymentAuthMethod::password && server.password.isEmpty())
    refuseServer(
        AppI18n::pickCurrent(QStringLiteral("SSH password is required"), QStringLiteral("请填写 SSH 密码")));
  if (server.authMethod == DeploymentAuthMethod::privateKey &&
      (server.sshPrivateKey.trimmed().isEmpty() || server.sshPrivateKey.toUtf8().size() > 65536))
    refuseServer(AppI18n::pickCurrent(QStringLiteral("SSH private key is required (maximum 64 KiB)"),
                                      QStringLiteral("请填写 SSH 私钥，大小不能超过 64 KiB")));
  const auto validPort = [](int port) { return port >= 1 && port <= 65535; };
  if (!validPort(server.sshPort) || !validPort(server.port) || server.port == server.sshPort)
    refuseServer(AppI18n::pickCurrent(QStringLiteral("Invalid or conflicting ports"),
                                      QStringLiteral("端口须为 1–65535，且 SSH 与节点端口不能相同")));
  if (!isDeploymentDomain(server.sni) || isIpAddressText(server.sni))
    refuseServer(AppI18n::pickCurrent(QStringLiteral("Reality SNI must be a hostname"),
                                      QStringLiteral("Reality SNI 必须是有效域名")));
}

}  // namespace zelk
