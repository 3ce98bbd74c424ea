#include "platform/elevation/posix/linux_privilege.h"

#include <QCoreApplication>
#include <QFileInfo>

#include <sys/types.h>
#include <unistd.h>

#include "core/i18n/app_i18n.h"
#include "core/mihomo/posix/core_capability_copy.h"
#include "engine/guard_helper_path.h"
#include "engine/posix/root_only_program.h"
#include "platform/tun_guard/guard_messages.h"

namespace zelk {

namespace {

CoreCapabilityCopy capabilityCopyOf(const LinuxPrivilege::Environment& env) {
  return CoreCapabilityCopy(
      env.capabilityFolder ? env.capabilityFolder() : CoreCapabilityCopy::defaultFolder(),
      env.readCapability ? env.readCapability : CoreCapabilityCopy::CapabilityReader([](const QString&) {
        return std::optional<QByteArray>();
      }),
      env.capabilityOwner, env.mountRefusesTheRight);
}

constexpr char kPkexecMissingText[] = "TUN needs polkit for its firewall guard: pkexec is not installed.";

// Exactly one of these programs: the user's PATH never chooses what pkexec runs.
QString firstExecutable(std::initializer_list<const char*> paths) {
  for (const char* path : paths) {
    const QFileInfo info(QString::fromLatin1(path));
    if (info.isFile() && info.isExecutable()) return info.filePath();
  }
  return {};
}

}  // namespace

LinuxPrivilege::LinuxPrivilege(Environment environment) : m_env(std::move(environment)) {}

bool LinuxPrivilege::grantsNetAdmin(const QByteArray& capability) {
  return CoreCapabilityCopy::grantsNetAdmin(capability);
}

QCoro::Task<> LinuxPrivilege::release() {
  if ((m_env.isRoot && m_env.isRoot()) || !m_env.revokeCore) co_return;
  QCoro::Task<> revoking = m_env.revokeCore();
  co_await revoking;
}

QCoro::Task<bool> LinuxPrivilege::isAdministrator() {
  if (m_env.isRoot && m_env.isRoot()) co_return true;
  const QString core = m_env.corePath ? m_env.corePath() : QString();
  if (core.isEmpty() || !m_env.readCapability) co_return false;
  const bool granted = capabilityCopyOf(m_env).isCurrentFor(core);
  co_return granted;
}

QString LinuxPrivilege::coreNotRootOnlyMessage(const QString& core) {
  return AppI18n::pickCurrent(
             QStringLiteral(
                 "TUN and the kill switch need the proxy core installed where only root can change it: "),
             QStringLiteral("TUN 与断网保护需要代理内核安装在只有 root 可以修改的位置：")) +
         core;
}

QString LinuxPrivilege::cancelledMessage() {
  return AppI18n::pickCurrent(
      QStringLiteral("TUN and the kill switch need root rights. The password prompt was cancelled."),
      QStringLiteral("TUN 与断网保护需要 root 权限，密码验证已取消。"));
}

QCoro::Task<> LinuxPrivilege::restartElevated() {
  // The prompt can stay open for minutes, and the service may be disposed
  // meanwhile: nothing after a wait reads this object.
  const Environment env = m_env;
  const QString core = env.corePath ? env.corePath() : QString();
  // The very program the availability check found: the user's PATH never
  // chooses what asks for the administrator's password.
  const QString pkexec = env.pkexecPath ? env.pkexecPath() : QString();
  // A password asked for a guard that then cannot work would be for nothing.
  const QString unavailable = env.guardUnavailable ? env.guardUnavailable() : QString();
  if (!unavailable.isEmpty()) throw ElevationError(localizedGuardMessage(unavailable).toStdString(), pkexec);
  if (pkexec.isEmpty())
    throw ElevationError(localizedGuardMessage(QString::fromLatin1(kPkexecMissingText)).toStdString(),
                         QStringLiteral("pkexec"));
  if (core.isEmpty() || !env.grantCore) throw ElevationError(cancelledMessage().toStdString(), pkexec);
  // The helper copies only a core that root alone may change; one the
  // user's programs could have written is refused before anyone is asked.
  if (env.coreRootOnly && !env.coreRootOnly(core))
    throw ElevationError(coreNotRootOnlyMessage(core).toStdString(), core);
  std::optional<std::string> failure;
  try {
    QCoro::Task<> granting = env.grantCore(core);
    co_await granting;
  } catch (const std::exception& error) {
    failure = error.what();
  }
  if (failure) throw ElevationError(*failure, pkexec);
  // A copy this user cannot read or run, or one on a mount that ignores its
  // right, would leave the caller with nothing to start and no word why.
  if (!capabilityCopyOf(env).isCurrentFor(core))
    throw ElevationError(
        AppI18n::pickCurrent(QStringLiteral("The proxy core's network right could not be granted"),
                             QStringLiteral("无法授予代理内核网络权限"))
            .toStdString(),
        core);
  // The core has its right now: the caller goes on, nothing is relaunched.
}

LinuxPrivilege::Environment LinuxPrivilege::system(std::function<QString()> corePath) {
  Environment env;
  env.corePath = std::move(corePath);
  env.isRoot = [] { return geteuid() == 0; };
  env.readCapability = CoreCapabilityCopy::systemCapabilityReader();
  env.mountRefusesTheRight = CoreCapabilityCopy::systemMountCheck();
  env.capabilityFolder = [] { return CoreCapabilityCopy::defaultFolder(); };
  // The helper grants the right to the installed core alone.
  env.coreRootOnly = [](const QString& core) {
    return core == engine::installedCorePath() && engine::isRootOnlyProgram(core);
  };
  env.pkexecPath = [] { return firstExecutable({"/usr/bin/pkexec", "/bin/pkexec"}); };
  env.guardUnavailable = []() -> QString {
    if (geteuid() == 0) return {};
    if (firstExecutable({"/usr/sbin/nft", "/sbin/nft"}).isEmpty()) {
      return QStringLiteral("TUN needs nftables for its firewall guard: nft is not installed.");
    }
    if (firstExecutable({"/usr/bin/pkexec", "/bin/pkexec"}).isEmpty())
      return QString::fromLatin1(kPkexecMissingText);
    const QString helper = engine::guardHelperPath(QCoreApplication::applicationDirPath());
    if (!QFileInfo(helper).isExecutable()) {
      return QStringLiteral("TUN needs the firewall guard helper, which is missing: ") + helper;
    }
    if (!engine::isRootOnlyProgram(QFileInfo(helper).absoluteFilePath()))
      return QString::fromLatin1(engine::kGuardHelperNotRootOnlyMessage) +
             QFileInfo(helper).absoluteFilePath();
    return {};
  };
  return env;
}

std::unique_ptr<TunPrivilege> systemTunPrivilege(TunPrivilegeInputs inputs) {
  LinuxPrivilege::Environment env = LinuxPrivilege::system(std::move(inputs.corePath));
  // The core's right comes from the host's guard helper.
  env.grantCore = std::move(inputs.grantCore);
  env.revokeCore = std::move(inputs.revokeCore);
  return std::make_unique<LinuxPrivilege>(std::move(env));
}

}  // namespace zelk
