#pragma once

#include <functional>
#include <optional>

#include <QObject>
#include <QString>
#include <QUrl>

#include "core/base/clock.h"
#include "core/base/shared_result.h"
#include "core/i18n/desktop_locale_scope.h"
#include "core/mihomo/geo_data_update_service.h"

class QWidget;

namespace zelk {

class AppStorage;
class ConnectionLog;
class StartupRegistrationService;
class UpdateManager;
struct UpdateInfo;

namespace app {
class DesktopConnectionController;
}

// Opens an address in the default browser or mail program; false when the
// platform did not open it.
using UrlOpener = std::function<bool(const QUrl& url)>;
// The platform's save-file dialog: the chosen path, or none when cancelled.
using SaveFileChooser = std::function<SharedResult<std::optional<QString>>(
    QWidget* parent, const QString& suggestedName, const QString& filter)>;

// The maker's addresses the about section links to; build settings kept in
// the "settings" box, empty when not configured.
struct AboutLinks {
  QString websiteHost;  // a host name; the links are https://host/path?lang=...
  QString xAddress;     // https address of the profile
  QString telegramAddress;
  QString contactEmail;
};

// The core's geo-data service as the update group uses it.
struct GeoDataUpdates {
  std::function<SharedResult<GeoDataUpdateCheck>()> check;
  std::function<SharedResult<GeoDataUpdateStatus>(const GeoDataUpdateCheck&)> install;
  std::function<GeoDataUpdateStatus()> current;
  // Calls `listener` with every new status for as long as `owner` lives.
  std::function<void(QObject* owner, std::function<void(const GeoDataUpdateStatus&)> listener)> watch;
};

// What the setting groups read and call. Every member is used at the moment
// of an action, so a test can hand in fakes.
struct SettingsPageContext {
  AppStorage* storage = nullptr;
  ConnectionLog* log = nullptr;
  std::function<app::DesktopConnectionController&()> connectionController;
  StartupRegistrationService* startup = nullptr;
  UrlOpener openUrl;
  SaveFileChooser chooseSaveFile;
  // The network-sharing section of the network group; none shows nothing.
  std::function<QWidget*(QWidget* parent)> networkSharing;
  std::function<AboutLinks()> aboutLinks;
  Clock* clock = nullptr;
  // The update group: the one update manager, the update dialog (completes
  // when it has closed) and the geo-data service, each taken at the moment of use.
  std::function<UpdateManager&()> updateManager;
  std::function<SharedResult<>(const QWidget* context, const UpdateInfo& info)> showUpdateDialog;
  // Whether the maker's update service is set up; absent counts as set up.
  std::function<bool()> updateServiceConfigured;
  std::function<GeoDataUpdates()> geoData;
};

// The settings box keys of the about section's addresses.
inline constexpr const char* kMakerWebsiteHostKey = "maker_website_host";
inline constexpr const char* kMakerXAddressKey = "maker_x_address";
inline constexpr const char* kMakerTelegramAddressKey = "maker_telegram_address";
inline constexpr const char* kMakerContactEmailKey = "maker_contact_email";

// The English/Chinese pair of a view in the view's language.
inline auto settingsTranslator(const QObject* view) {
  return [view](const char* english, const char* chinese) {
    return DesktopI18nContext::tr(view, QString::fromUtf8(english), QString::fromUtf8(chinese));
  };
}

// A stored setting, or `fallback` when the box holds a value of another kind:
// the group still shows.
template <typename T, typename Read>
T settingOr(Read read, T fallback) {
  try {
    return read();
  } catch (...) {
    return fallback;
  }
}

// Shows a transient notice in the window of `view`.
void showSettingsNotice(const QObject* view, const QString& text);

}  // namespace zelk
