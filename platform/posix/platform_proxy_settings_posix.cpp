#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>

#include "platform/platform_proxy_settings.h"
#include "platform/posix/file_proxy_settings.h"
#include "platform/posix/gsettings_proxy_settings.h"
#include "platform/posix/kde_proxy_settings.h"

namespace zelk {

namespace {

// gsettings reports success even when it cannot reach a settings store and
// keeps the change in memory only; use it only where a store can be reached:
// a backend chosen by the environment, or a session bus for dconf.
bool settingsStoreReachable() {
  if (!qEnvironmentVariableIsEmpty("GSETTINGS_BACKEND")) return true;
  if (!qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS")) return true;
  const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
  return !runtime.isEmpty() && QFileInfo::exists(runtime + QStringLiteral("/bus"));
}

bool schemaInstalled(const QString& program) {
  QProcess process;
  process.start(program, {QStringLiteral("list-keys"), GSettingsProxySettings::schema()},
                QIODevice::ReadOnly);
  if (!process.waitForFinished(5000)) {
    process.kill();
    process.waitForFinished(1000);
    return false;
  }
  return process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

}  // namespace

std::shared_ptr<ProxySettingsBackend> createPlatformProxySettings(const QString& appSupportFolder) {
  auto ownValues = std::make_shared<FileProxySettings>(appSupportFolder + QLatin1Char('/') +
                                                       FileProxySettings::fileName());
  const QString program = QStandardPaths::findExecutable(QStringLiteral("gsettings"));
  // Plasma first: a Plasma session may have gsettings too, which its own
  // programs do not read.
  const auto [kdeWrite, kdeRead] = KdeProxySettings::findPrograms();
  if (!kdeWrite.isEmpty()) return std::make_shared<KdeProxySettings>(kdeWrite, kdeRead, std::move(ownValues));
  if (!program.isEmpty() && settingsStoreReachable() && schemaInstalled(program)) {
    return std::make_shared<GSettingsProxySettings>(program, std::move(ownValues));
  }
  return std::make_shared<UnsupportedDesktopProxySettings>(std::move(ownValues));
}

}  // namespace zelk
