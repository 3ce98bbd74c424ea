#include "platform/elevation/windows_privilege.h"

#include <QCoreApplication>
#include <QFile>
#include <QStandardPaths>

#ifndef _WIN32
#include <sys/types.h>
#include <sys/xattr.h>
#include <unistd.h>
#endif

namespace zelk {

namespace {

const QString kPowerShell = QStringLiteral("powershell.exe");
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

constexpr quint32 kCapNetAdmin = 12;
constexpr quint32 kVfsCapRevisionMask = 0xFF000000;
constexpr quint32 kVfsCapFlagsEffective = 0x000001;
constexpr quint32 kVfsCapRevision1 = 0x01000000;
constexpr quint32 kVfsCapRevision2 = 0x02000000;
constexpr quint32 kVfsCapRevision3 = 0x03000000;

quint32 readLe32(const QByteArray& bytes, int offset) {
  quint32 v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<quint8>(bytes[offset + i]);
  return v;
}

}  // namespace

WindowsPrivilege::WindowsPrivilege(Environment environment, Platform platform)
    : m_env(std::move(environment)), m_platform(platform) {}

bool WindowsPrivilege::grantsNetAdmin(const QByteArray& capability) {
  if (capability.size() < 4) return false;
  const quint32 magic = readLe32(capability, 0);
  const quint32 revision = magic & kVfsCapRevisionMask;
  const int needed = revision == kVfsCapRevision1   ? 12
                     : revision == kVfsCapRevision2 ? 20
                     : revision == kVfsCapRevision3 ? 24
                                                    : -1;
  if (needed < 0 || capability.size() < needed) return false;
  if ((magic & kVfsCapFlagsEffective) == 0) return false;
  const quint32 permitted = readLe32(capability, 4);
  return (permitted & (1u << kCapNetAdmin)) != 0;
}

QCoro::Task<bool> WindowsPrivilege::isAdministrator() {
  if (m_platform == Platform::Linux) {
    if (m_env.isRoot && m_env.isRoot()) co_return true;
    const QString core = m_env.corePath ? m_env.corePath() : QString();
    if (core.isEmpty() || !m_env.readCapability) co_return false;
    const std::optional<QByteArray> capability = m_env.readCapability(core);
    const bool granted = capability && grantsNetAdmin(*capability);
    co_return granted;
  }
  // Arguments go through a local: GCC 12 miscompiles a braced list inside co_await.
  const QStringList arguments{QStringLiteral("-NoProfile"), QStringLiteral("-NonInteractive"),
                              QStringLiteral("-Command"), kIsAdminScript};
  const ProcessOutcome outcome = co_await m_env.launcher->run(kPowerShell, arguments);
  if (!outcome.started || outcome.exitCode != 0) co_return false;
  co_return QString::fromLocal8Bit(outcome.standardOutput).trimmed().toLower() == QLatin1String("true");
}

QCoro::Task<> WindowsPrivilege::restartElevated() {
  // The prompt can stay open for minutes, and the service may be disposed
  // meanwhile: nothing after a wait reads this object.
  const Environment env = m_env;
  const Platform platform = m_platform;
  const QString executable = env.executablePath ? env.executablePath() : QString();
  if (platform == Platform::Linux) {
    const QString core = env.corePath ? env.corePath() : QString();
    const QString setcap = env.setcapPath ? env.setcapPath() : QString();
    const QString pkexec = QStringLiteral("pkexec");
    if (core.isEmpty() || setcap.isEmpty()) throw ElevationError(kCancelledMessage, pkexec);
    // pkexec runs setcap itself: each path stays one argument, no shell reads it.
    const QStringList grant{setcap, QStringLiteral("cap_net_admin=+ep"), core};
    const ProcessOutcome granted = co_await env.launcher->run(pkexec, grant);
    if (!granted.started || granted.exitCode != 0) throw ElevationError(kCancelledMessage, pkexec);
    if (!env.launcher->startDetached(executable,
                                     QString::fromLatin1(kRelaunchArguments).split(QLatin1Char(' ')))) {
      throw ElevationError(kCancelledMessage, executable);
    }
  } else {
    const QStringList arguments{QStringLiteral("-NoProfile"), QStringLiteral("-NonInteractive"),
                                QStringLiteral("-Command"), relaunchScript()};
    QMap<QString, QString> environment;
    environment.insert(QString::fromLatin1(kRelaunchPathVariable), executable);
    const ProcessOutcome outcome = co_await env.launcher->run(kPowerShell, arguments, environment);
    if (!outcome.started || outcome.exitCode != 0) throw ElevationError(kCancelledMessage, kPowerShell);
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
  env.readCapability = [](const QString& path) -> std::optional<QByteArray> {
    const QByteArray native = QFile::encodeName(path);
    QByteArray value(64, '\0');
    const ssize_t n = getxattr(native.constData(), "security.capability", value.data(), value.size());
    if (n <= 0) return std::nullopt;
    value.resize(n);
    return value;
  };
  env.setcapPath = [] {
    return QStandardPaths::findExecutable(QStringLiteral("setcap"),
                                          {QStringLiteral("/usr/sbin"), QStringLiteral("/sbin")});
  };
#endif
  return env;
}

}  // namespace zelk
