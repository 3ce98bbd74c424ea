#include "core/mihomo/core_program.h"

#include <unistd.h>

#include <QFile>

#include "core/i18n/app_i18n.h"
#include "core/mihomo/posix/core_capability_copy.h"

namespace zelk {

QString coreProgramToStart(const QString& installed) {
  // Root's own start needs no copy: it has every right.
  if (geteuid() == 0) return installed;
  const CoreCapabilityCopy privileged(CoreCapabilityCopy::defaultFolder());
  return privileged.isCurrentFor(installed) ? privileged.copyPath() : installed;
}

QString coreRightMissing(qint64 pid) {
  QFile file(QStringLiteral("/proc/%1/status").arg(pid));
  if (!file.open(QIODevice::ReadOnly)) return {};
  const std::optional<bool> holds = CoreCapabilityCopy::statusHoldsNetAdmin(file.readAll());
  if (!holds || *holds) return {};
  return AppI18n::pickCurrent(
             QStringLiteral("The proxy core runs without the network-administration right that TUN and the "
                            "kill switch need: the system did not give it the right of its copy in %1 (a "
                            "nosuid mount, or a session that forbids new privileges)"),
             QStringLiteral("代理内核运行时没有 TUN 与断网保护所需的网络管理权限：系统未授予 %1 "
                            "中副本的权限（nosuid 挂载，或会话禁止提升权限）"))
      .arg(CoreCapabilityCopy::defaultFolder());
}

}  // namespace zelk
