#include <QFileInfo>
#include <QStandardPaths>
#include <QStringList>

#include "core/i18n/app_i18n.h"
#include "platform/platform_proxy_settings.h"
#include "platform/posix/deferred_proxy_settings.h"
#include "platform/posix/file_proxy_settings.h"
#include "platform/posix/gsettings_proxy_settings.h"
#include "platform/posix/kde_proxy_settings.h"
#include "platform/posix/logind_shutdown_delay.h"
#include "platform/posix/program_run.h"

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

constexpr Millis kSchemaCheckLimit{5000};

// The desktops whose own programs read the settings we write: GNOME's
// (gsettings) and KDE Plasma's (kioslaverc). Others, XFCE among them, may have
// GNOME's schema installed without reading it.
enum class ProxyDesktop { gnome, kde, other };

ProxyDesktop currentProxyDesktop() {
  const QStringList names = qEnvironmentVariable("XDG_CURRENT_DESKTOP").split(QLatin1Char(':'));
  for (const QString& name : names) {
    if (name.compare(QLatin1String("KDE"), Qt::CaseInsensitive) == 0) return ProxyDesktop::kde;
  }
  for (const QString& name : names) {
    if (name.compare(QLatin1String("GNOME"), Qt::CaseInsensitive) == 0) return ProxyDesktop::gnome;
  }
  return ProxyDesktop::other;
}

}  // namespace

std::optional<QString> systemProxyUnavailableReason() {
  if (currentProxyDesktop() != ProxyDesktop::other) return std::nullopt;
  return AppI18n::pickCurrent(
      QStringLiteral("The system proxy cannot be set on this desktop: set apps to use the local proxy address "
                     "shown on Home"),
      QStringLiteral("此桌面环境无法设置系统代理：请让应用使用首页显示的本地代理地址"));
}

QCoro::Task<std::shared_ptr<ProxySettingsBackend>> choosePlatformProxySettings(QString appSupportFolder) {
  auto ownValues = std::make_shared<FileProxySettings>(appSupportFolder + QLatin1Char('/') +
                                                       FileProxySettings::fileName());
  // Plasma first: a Plasma session may have gsettings too, which its own
  // programs do not read.
  const ProxyDesktop desktop = currentProxyDesktop();
  const std::pair<QString, QString> kde = KdeProxySettings::findPrograms();
  if (desktop == ProxyDesktop::kde && !kde.first.isEmpty())
    co_return std::make_shared<KdeProxySettings>(kde.first, kde.second, std::move(ownValues));
  const QString program = QStandardPaths::findExecutable(QStringLiteral("gsettings"));
  if (desktop == ProxyDesktop::gnome && !program.isEmpty() && settingsStoreReachable()) {
    const QStringList arguments{QStringLiteral("list-keys"), GSettingsProxySettings::schema()};
    auto runningProgram = runProgram(program, arguments, kSchemaCheckLimit);
    const ProgramRun schema = co_await runningProgram;
    if (schema.succeeded()) co_return std::make_shared<GSettingsProxySettings>(program, std::move(ownValues));
  }
  co_return std::make_shared<UnsupportedDesktopProxySettings>(std::move(ownValues));
}

std::shared_ptr<ProxySettingsBackend> createPlatformProxySettings(const QString& appSupportFolder) {
  return std::make_shared<DeferredProxySettings>(
      [appSupportFolder]() { return choosePlatformProxySettings(appSupportFolder); });
}

std::shared_ptr<ShutdownDelay> createPlatformShutdownDelay() {
  return std::make_shared<LogindShutdownDelay>();
}

}  // namespace zelk
