#include "app/pages/settings_page_wiring.h"

#include <memory>

#include <QDesktopServices>

#include "core/api/api_providers.h"
#include "core/diagnostics/connection_log.h"
#include "core/mihomo/mihomo_providers.h"
#include "core/storage/app_storage.h"
#include "core/storage/storage_providers.h"
#include "features/network_sharing/views/network_sharing_settings.h"
#include "features/settings/services/startup_registration_service.h"
#include "features/update/services/update_manager.h"
#include "features/update/services/update_providers.h"
#include "features/update/views/update_dialog.h"
#include "ui/services/neighbour_services.h"
#include "ui/widgets/file_choice.h"

namespace zelk {

SettingsPageContext settingsPageContext(ServiceContainer& services) {
  SettingsPageContext context;
  AppStorage& storage = appStorageProvider(services);
  context.storage = &storage;
  context.log = &ConnectionLog::instance();
  ServiceContainer* container = &services;
  context.connectionController = [container]() -> app::DesktopConnectionController& {
    return container->get<app::DesktopConnectionController>();
  };
  context.startup = &startupRegistrationServiceProvider(services);
  context.openUrl = [](const QUrl& url) { return QDesktopServices::openUrl(url); };
  context.chooseSaveFile = [](QWidget* parent, const QString& suggested, const QString& filter) {
    return chooseFile(parent, {.mode = FileChoice::Mode::Save, .suggested = suggested, .filter = filter});
  };
  context.networkSharing = [container](QWidget* parent) -> QWidget* {
    return new NetworkSharingSettings(container->get<app::NetworkSharingService>(), parent);
  };
  AppStorage* settings = &storage;
  context.aboutLinks = [settings] {
    const auto text = [settings](const char* key) {
      return settingOr([&] { return settings->get<QString>(QString::fromLatin1(key)).value_or(QString()); },
                       QString());
    };
    return AboutLinks{text(kMakerWebsiteHostKey), text(kMakerXAddressKey), text(kMakerTelegramAddressKey),
                      text(kMakerContactEmailKey)};
  };
  context.clock = &Clock::system();
  context.updateManager = [container]() -> UpdateManager& { return updateManagerProvider(*container); };
  context.showUpdateDialog = [container, settings](const QWidget* view, const UpdateInfo& info) {
    UpdateDialogEnvironment environment;
    environment.downloadPage = [settings] {
      return settingOr(
          [&] {
            return settings->get<QString>(QString::fromLatin1(kUpdateDownloadPageKey)).value_or(QString());
          },
          QString());
    };
    environment.openUrl = [](const QUrl& url) { return QDesktopServices::openUrl(url); };
    return showUpdateDialog(view, updateManagerProvider(*container), info, std::move(environment));
  };
  context.updateServiceConfigured = [container] { return apiClientProvider(*container).configured(); };
  context.geoData = [container] {
    GeoDataUpdateService* service = &geoDataUpdateServiceProvider(*container);
    GeoDataUpdates updates;
    updates.check = [service] { return SharedResult<GeoDataUpdateCheck>::run(service->checkForUpdates()); };
    updates.install = [service](const GeoDataUpdateCheck& check) {
      return SharedResult<GeoDataUpdateStatus>::run(service->installUpdates(check));
    };
    updates.current = [service] { return service->currentStatus(); };
    updates.watch = [service](QObject* owner, std::function<void(const GeoDataUpdateStatus&)> listener) {
      QObject::connect(service, &GeoDataUpdateService::statusChanged, owner, std::move(listener));
    };
    return updates;
  };
  return context;
}

SettingsScreen* createSettingsScreen(ServiceContainer& services, QWidget* parent) {
  return new SettingsScreen(settingsPageContext(services), parent);
}

}  // namespace zelk
