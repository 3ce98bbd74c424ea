#include "features/settings/screens/settings_screen.h"

#include <memory>

#include <QDesktopServices>
#include <QFileDialog>
#include <QScrollArea>
#include <QVBoxLayout>

#include "ui/services/neighbour_services.h"
#include "ui/theme/theme.h"
#include "ui/widgets/desktop_toolbar.h"
#include "core/diagnostics/connection_log.h"
#include "core/mihomo/mihomo_providers.h"
#include "core/storage/app_storage.h"
#include "core/storage/storage_providers.h"
#include "features/network_sharing/views/network_sharing_settings.h"
#include "features/settings/services/startup_registration_service.h"
#include "features/settings/views/about_tab.h"
#include "features/settings/views/account_tab.h"
#include "features/settings/views/logs_tab.h"
#include "features/settings/views/network_tab.h"
#include "features/settings/views/startup_tab.h"
#include "features/settings/views/update_tab.h"
#include "features/update/services/update_manager.h"
#include "features/update/services/update_providers.h"
#include "features/update/views/update_dialog.h"
#include "platform/elevation/windows_privilege.h"

namespace zelk {

SettingsScreen::SettingsScreen(SettingsPageContext context, QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("settings-screen"));
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  m_toolbar = new DesktopToolbar(QString(), std::nullopt, {}, this);
  m_toolbar->setObjectName(QStringLiteral("pageToolbar"));
  column->addWidget(m_toolbar);

  m_scroll = new QScrollArea(this);
  m_scroll->setObjectName(QStringLiteral("settings-scroll"));
  m_scroll->setWidgetResizable(true);
  m_scroll->setFrameShape(QFrame::NoFrame);
  m_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  auto* content = new QWidget;
  content->setObjectName(QStringLiteral("settings-column"));
  auto* groups = new QVBoxLayout(content);
  groups->setContentsMargins(24, 16, 24, 24);
  groups->setSpacing(20);
  m_account = new AccountTab(context, content);
  m_network = new NetworkTab(context, content);
  m_logs = new LogsTab(context, content);
  m_startup = new StartupTab(context, content);
  m_update = new UpdateTab(context, content);
  m_about = new AboutTab(context, content);
  for (QWidget* group :
       {static_cast<QWidget*>(m_account), static_cast<QWidget*>(m_network), static_cast<QWidget*>(m_logs),
        static_cast<QWidget*>(m_startup), static_cast<QWidget*>(m_update), static_cast<QWidget*>(m_about)})
    groups->addWidget(group);
  groups->addStretch(1);
  m_scroll->setWidget(content);
  column->addWidget(m_scroll, 1);
  rebuild();
  // The whole page follows the display language at once.
  DesktopLocaleScope::onLanguageChange(this, [this] { rebuild(); });
}

void SettingsScreen::rebuild() {
  const auto tr = settingsTranslator(this);
  m_toolbar->setTitle(tr("Settings", "设置"));
  m_scroll->setAccessibleName(tr("Settings", "设置"));
  setProperty("pageTitleEnglish", QStringLiteral("Settings"));
  setProperty("pageTitleChinese", QString::fromUtf8("设置"));
  m_account->rebuild();
  m_network->rebuild();
  m_logs->rebuild();
  m_startup->rebuild();
  m_update->rebuild();
  m_about->rebuild();
}

SettingsPageContext SettingsScreen::contextOf(ServiceContainer& services) {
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
  context.chooseSaveFile = [](QWidget* parent, const QString& suggested,
                              const QString& filter) -> SharedResult<std::optional<QString>> {
    const QString path = QFileDialog::getSaveFileName(parent, QString(), suggested, filter);
    if (path.isEmpty()) return SharedResult<std::optional<QString>>::completed(std::nullopt);
    return SharedResult<std::optional<QString>>::completed(path);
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
  // Only the copy's folder is read: no process is run, nothing is asked.
  const auto privilege = std::make_shared<WindowsPrivilege>(WindowsPrivilege::Environment{});
  context.hasGrantedPrivilege = [privilege] { return privilege->hasGrantedCopy(); };
  context.removeGrantedPrivilege = [privilege] { return privilege->removeGrantedCopy(); };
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

SettingsScreen* SettingsScreen::create(ServiceContainer& services, QWidget* parent) {
  return new SettingsScreen(contextOf(services), parent);
}

}  // namespace zelk
