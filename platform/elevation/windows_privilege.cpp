#include "platform/elevation/windows_privilege.h"

#include <QCoreApplication>

#include "core/base/system_program.h"
#include "core/i18n/app_i18n.h"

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

WindowsPrivilege::WindowsPrivilege(Environment environment) : m_env(std::move(environment)) {}

QCoro::Task<> WindowsPrivilege::release() { co_return; }

QCoro::Task<bool> WindowsPrivilege::isAdministrator() {
  // Arguments go through a local: GCC 12 miscompiles a braced list inside co_await.
  const QStringList arguments{QStringLiteral("-NoProfile"), QStringLiteral("-NonInteractive"),
                              QStringLiteral("-Command"), kIsAdminScript};
  auto runningPowerShell =
      m_env.launcher->run(powerShellProgram(), arguments, {}, m_env.administratorCheckLimit);
  const ProcessOutcome outcome = co_await runningPowerShell;
  if (!outcome.started || outcome.exitCode != 0) co_return false;
  co_return QString::fromLocal8Bit(outcome.standardOutput).trimmed().toLower() == QLatin1String("true");
}

QString WindowsPrivilege::cancelledMessage() {
  return AppI18n::pickCurrent(QString::fromLatin1(kCancelledMessage),
                              QStringLiteral("TUN 需要管理员权限，UAC 授权请求已取消。"));
}

QCoro::Task<> WindowsPrivilege::restartElevated() {
  // The prompt can stay open for minutes, and the service may be disposed
  // meanwhile: nothing after a wait reads this object.
  const Environment env = m_env;
  const QString executable = env.executablePath ? env.executablePath() : QString();
  const QStringList arguments{QStringLiteral("-NoProfile"), QStringLiteral("-NonInteractive"),
                              QStringLiteral("-Command"), relaunchScript()};
  QMap<QString, QString> environment;
  environment.insert(QString::fromLatin1(kRelaunchPathVariable), executable);
  // The prompt waits for the user: no limit on this run.
  auto runningPowerShell = env.launcher->run(powerShellProgram(), arguments, environment);
  const ProcessOutcome outcome = co_await runningPowerShell;
  if (!outcome.started || outcome.exitCode != 0)
    throw ElevationError(cancelledMessage().toStdString(), kPowerShell);
  if (env.exitForRelaunch) {
    QCoro::Task<> exiting = env.exitForRelaunch();
    co_await exiting;
  }
}

WindowsPrivilege::Environment WindowsPrivilege::system(ProcessLauncher& launcher,
                                                       std::function<QCoro::Task<>()> exitForRelaunch) {
  Environment env;
  env.launcher = &launcher;
  env.executablePath = [] { return QCoreApplication::applicationFilePath(); };
  env.exitForRelaunch = std::move(exitForRelaunch);
  return env;
}

}  // namespace zelk
