#include "platform/tun_guard/guard_messages.h"

#include <array>

#include "core/i18n/app_i18n.h"

namespace zelk {

namespace {

struct GuardText {
  QString english;
  QString local;
};

// Texts that end in ": " are followed by a detail.
std::array<GuardText, 15> guardTexts() {
  using I = AppI18n;
  return {{
#ifdef Q_OS_WIN
      {QStringLiteral("The administrator prompt for the firewall guard was refused"),
       I::pickCurrent(QStringLiteral("The administrator prompt for the firewall guard was refused"),
                      QStringLiteral("防火墙保护的管理员授权请求已被拒绝"))},
#else
      // The host names the refusal in its Windows words; on Linux it was polkit's password prompt.
      {QStringLiteral("The administrator prompt for the firewall guard was refused"),
       I::pickCurrent(QStringLiteral("The password prompt for the firewall guard was cancelled"),
                      QStringLiteral("防火墙保护的密码验证已取消"))},
#endif
      {QStringLiteral("Not authorized to change the firewall guard"),
       I::pickCurrent(QStringLiteral("Not authorized to change the firewall guard"),
                      QStringLiteral("无权更改防火墙保护"))},
      {QStringLiteral("The TUN device name cannot be used in a firewall rule"),
       I::pickCurrent(QStringLiteral("The TUN device name cannot be used in a firewall rule"),
                      QStringLiteral("TUN 设备名称无法用于防火墙规则"))},
      {QStringLiteral("The firewall guard needs nftables (nft is not installed)"),
       I::pickCurrent(QStringLiteral("The firewall guard needs nftables (nft is not installed)"),
                      QStringLiteral("防火墙保护需要 nftables（未安装 nft）"))},
      {QStringLiteral("The firewall guard needs pkexec (polkit is not installed)"),
       I::pickCurrent(QStringLiteral("The firewall guard needs pkexec (polkit is not installed)"),
                      QStringLiteral("防火墙保护需要 pkexec（未安装 polkit）"))},
      {QStringLiteral("The firewall guard helper is missing: "),
       I::pickCurrent(QStringLiteral("The firewall guard helper is missing: "),
                      QStringLiteral("缺少防火墙保护助手程序："))},
      {QStringLiteral("The firewall guard did not answer"),
       I::pickCurrent(QStringLiteral("The firewall guard did not answer"),
                      QStringLiteral("防火墙保护没有响应"))},
      {QStringLiteral("The firewall guard helper ended unexpectedly"),
       I::pickCurrent(QStringLiteral("The firewall guard helper ended unexpectedly"),
                      QStringLiteral("防火墙保护助手程序意外退出"))},
      {QStringLiteral("The firewall guard helper could not be started: "),
       I::pickCurrent(QStringLiteral("The firewall guard helper could not be started: "),
                      QStringLiteral("无法启动防火墙保护助手程序："))},
      {QStringLiteral("Firewall guard failed: "),
       I::pickCurrent(QStringLiteral("Firewall guard failed: "), QStringLiteral("防火墙保护失败："))},
      {QStringLiteral("TUN needs nftables for its firewall guard: nft is not installed."),
       I::pickCurrent(QStringLiteral("TUN needs nftables for its firewall guard: nft is not installed."),
                      QStringLiteral("TUN 的防火墙保护需要 nftables：未安装 nft。"))},
      {QStringLiteral("TUN needs polkit for its firewall guard: pkexec is not installed."),
       I::pickCurrent(QStringLiteral("TUN needs polkit for its firewall guard: pkexec is not installed."),
                      QStringLiteral("TUN 的防火墙保护需要 polkit：未安装 pkexec。"))},
      {QStringLiteral("The firewall guard helper must belong to root and be writable by root alone: "),
       I::pickCurrent(
           QStringLiteral("The firewall guard helper must belong to root and be writable by root alone: "),
           QStringLiteral("防火墙保护助手程序必须属于 root，且只有 root 可以修改："))},
      {QStringLiteral("TUN needs the firewall guard helper, which is missing: "),
       I::pickCurrent(QStringLiteral("TUN needs the firewall guard helper, which is missing: "),
                      QStringLiteral("TUN 需要防火墙保护助手程序，但找不到它："))},
      {QStringLiteral("The core's path cannot be handed to the firewall guard helper"),
       I::pickCurrent(QStringLiteral("The core's path cannot be handed to the firewall guard helper"),
                      QStringLiteral("代理内核的路径无法交给防火墙保护助手程序"))},
  }};
}

}  // namespace

QString localizedGuardMessage(const QString& message) {
  for (const GuardText& text : guardTexts()) {
    if (text.english.endsWith(QLatin1String(": "))) {
      if (message.startsWith(text.english)) return text.local + message.mid(text.english.size());
    } else if (message == text.english) {
      return text.local;
    }
  }
  return message;
}

}  // namespace zelk
