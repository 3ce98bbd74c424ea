#include "platform/elevation/windows_privilege.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>

#ifndef _WIN32
#include <sys/types.h>
#include <unistd.h>
#endif

#include "core/base/system_program.h"
#include "core/i18n/app_i18n.h"
#include "core/mihomo/posix/core_capability_copy.h"
#include "engine/guard_helper_path.h"
#include "platform/tun_guard/guard_messages.h"

namespace zelk {

namespace {

const QString kPowerShell = QStringLiteral("powershell.exe");

// Started by its full path in the system folder, never by the bare name.
QString powerShellProgram() {
  return systemProgram(QStringLiteral("WindowsPowerShell\\v1.0\\powershell.exe"), kPowerShell);
}
const QString kIsAdminScript = QStringLiteral(
    "([Security.Principal.WindowsPrincipal]::new([Security.Principal.WindowsIdentity]::GetCurrent()))."
    "IsInRole([Security.Principal.WindowsBuiltInRole]::Administrator)");

// The path reaches Start-Process as the value of an environment variable, so no
// character of it is ever read as PowerShell code.
QString relaunchScript() {
  return QStringLiteral(
             "$process = Start-Process -FilePath $env:%1 -ArgumentList \"%2\" -Verb RunAs -PassThru; "
             "if ($null -eq $process) { exit 1 }")
      .arg(QLatin1String(WindowsPrivilege::kRelaunchPathVariable),
           QLatin1String(WindowsPrivilege::kRelaunchArguments));
}

}  // namespace

WindowsPrivilege::WindowsPrivilege(Environment environment, Platform platform)
    : m_env(std::move(environment)), m_platform(platform) {}

bool WindowsPrivilege::grantsNetAdmin(const QByteArray& capability) {
  return CoreCapabilityCopy::grantsNetAdmin(capability);
}

namespace {

CoreCapabilityCopy capabilityCopyOf(const WindowsPrivilege::Environment& env) {
  return CoreCapabilityCopy(
      env.capabilityFolder ? env.capabilityFolder() : CoreCapabilityCopy::defaultFolder(),
      env.readCapability ? env.readCapability : CoreCapabilityCopy::CapabilityReader([](const QString&) {
        return std::optional<QByteArray>();
      }),
      env.capabilityOwner);
}

constexpr char kPkexecMissingText[] = "TUN needs polkit for its firewall guard: pkexec is not installed.";

#ifndef _WIN32
// Exactly one of these programs: the user's PATH never chooses what pkexec runs.
QString firstExecutable(std::initializer_list<const char*> paths) {
  for (const char* path : paths) {
    const QFileInfo info(QString::fromLatin1(path));
    if (info.isFile() && info.isExecutable()) return info.filePath();
  }
  return {};
}
#endif

}  // namespace

QCoro::Task<> WindowsPrivilege::release() {
  if (m_platform != Platform::Linux || (m_env.isRoot && m_env.isRoot()) || !m_env.revokeCore) co_return;
  QCoro::Task<> revoking = m_env.revokeCore();
  co_await revoking;
}

QCoro::Task<bool> WindowsPrivilege::isAdministrator() {
  if (m_platform == Platform::Linux) {
    if (m_env.isRoot && m_env.isRoot()) co_return true;
    const QString core = m_env.corePath ? m_env.corePath() : QString();
    if (core.isEmpty() || !m_env.readCapability) co_return false;
    const bool granted = capabilityCopyOf(m_env).isCurrentFor(core);
    co_return granted;
  }
  // Arguments go through a local: GCC 12 miscompiles a braced list inside co_await.
  const QStringList arguments{QStringLiteral("-NoProfile"), QStringLiteral("-NonInteractive"),
                              QStringLiteral("-Command"), kIsAdminScript};
  auto runningPowerShell =
      m_env.launcher->run(powerShellProgram(), arguments, {}, m_env.administratorCheckLimit);
  const ProcessOutcome outcome = co_await runningPowerShell;
  if (!outcome.started || outcome.exitCode != 0) co_return false;
  co_return QString::fromLocal8Bit(outcome.standardOutput).trimmed().toLower() == QLatin1String("true");
}

QString WindowsPrivilege::coreNotRootOnlyMessage(const QString& core) {
  return AppI18n::pickCurrent(
             QStringLiteral(
                 "TUN and the kill switch need the proxy core installed where only root can change it: "),
             QStringLiteral("TUN 与断网保护需要代理内核安装在只有 root 可以修改的位置：")) +
         core;
}

QString WindowsPrivilege::cancelledMessage(Platform platform) {
  if (platform == Platform::Linux) {
    return AppI18n::pickCurrent(
        QStringLiteral("TUN and the kill switch need root rights. The password prompt was cancelled."),
        QStringLiteral("TUN 与断网保护需要 root 权限，密码验证已取消。"));
  }
  return AppI18n::pickCurrent(QString::fromLatin1(kCancelledMessage),
                              QStringLiteral("TUN 需要管理员权限，UAC 授权请求已取消。"));
}

QCoro::Task<> WindowsPrivilege::restartElevated() {
  // The prompt can stay open for minutes, and the service may be disposed
  // meanwhile: nothing after a wait reads this object.
  const Environment env = m_env;
  const Platform platform = m_platform;
  const QString executable = env.executablePath ? env.executablePath() : QString();
  if (platform == Platform::Linux) {
    const QString core = env.corePath ? env.corePath() : QString();
    // The very program the availability check found: the user's PATH never
    // chooses what asks for the administrator's password.
    const QString pkexec = env.pkexecPath ? env.pkexecPath() : QString();
    // A password asked for a guard that then cannot work would be for nothing.
    const QString unavailable = env.guardUnavailable ? env.guardUnavailable() : QString();
    if (!unavailable.isEmpty())
      throw ElevationError(localizedGuardMessage(unavailable).toStdString(), pkexec);
    if (pkexec.isEmpty())
      throw ElevationError(localizedGuardMessage(QString::fromLatin1(kPkexecMissingText)).toStdString(),
                           QStringLiteral("pkexec"));
    if (core.isEmpty() || !env.grantCore)
      throw ElevationError(cancelledMessage(platform).toStdString(), pkexec);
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
    // A copy this user cannot read or run (another group in force, say)
    // would leave the caller with nothing to start and no word why.
    if (!capabilityCopyOf(env).isCurrentFor(core))
      throw ElevationError(
          AppI18n::pickCurrent(QStringLiteral("The proxy core's network right could not be granted"),
                               QStringLiteral("无法授予代理内核网络权限"))
              .toStdString(),
          core);
    // The core has its right now: the caller goes on, nothing is relaunched.
    co_return;
  } else {
    const QStringList arguments{QStringLiteral("-NoProfile"), QStringLiteral("-NonInteractive"),
                                QStringLiteral("-Command"), relaunchScript()};
    QMap<QString, QString> environment;
    environment.insert(QString::fromLatin1(kRelaunchPathVariable), executable);
    // The prompt waits for the user: no limit on this run.
    auto runningPowerShell2 = env.launcher->run(powerShellProgram(), arguments, environment);
    const ProcessOutcome outcome = co_await runningPowerShell2;
    if (!outcome.started || outcome.exitCode != 0)
      throw ElevationError(cancelledMessage(platform).toStdString(), kPowerShell);
  }
  if (env.exitForRelaunch) {
    QCoro::Task<> exiting = env.exitForRelaunch();
    co_await exiting;
  }
}

WindowsPrivilege::Environment WindowsPrivilege::system(ProcessLauncher& launcher,
                                                       std::function<QString()> corePath,
                                                       std::function<QCoro::Task<>()> exitForRelaunch) {
  Environment env;
  env.launcher = &launcher;
  env.executablePath = [] { return QCoreApplication::applicationFilePath(); };
  env.corePath = std::move(corePath);
  env.exitForRelaunch = std::move(exitForRelaunch);
#ifndef _WIN32
  env.isRoot = [] { return geteuid() == 0; };
  env.readCapability = CoreCapabilityCopy::systemCapabilityReader();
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
#endif
  return env;
}

}  // namespace zelk
