#include "features/update/services/update_providers.h"

#include <cstdlib>

#include <QCoreApplication>
#include <QNetworkAccessManager>

#include "core/api/api_providers.h"
#include "core/api/platform_words.h"
#include "core/storage/app_folders.h"
#include "core/storage/app_storage.h"
#include "core/storage/storage_providers.h"
#include "features/update/services/app_updater.h"
#include "features/update/services/update_hooks.h"
#include "features/update/services/update_manager.h"
#include "ui/services/neighbour_services.h"
#include "ui/window/main_window.h"

// The composition root's one choice of the system's hand-off: the maker's
// installer on Windows, the release archive on Linux. Each ends the process
// its own way once the new program or the installer runs.
#ifdef _WIN32
#include "features/update/services/windows_exe_installer.h"
#include "features/update/win32/installer_hand_off.h"
namespace zelk {
static void endProcessForUpdate() { win32::endProcessForUpdate(); }
static std::shared_ptr<UpdatePackageInstaller> systemInstaller(std::function<SharedResult<>()> exitNow,
                                                               Clock&) {
  return std::make_shared<WindowsExeInstaller>(
      [](const QString& file) { return win32::startInstaller(file.toStdWString()); }, std::move(exitNow));
}
}  // namespace zelk
#else
#include "features/update/posix/linux_release_installer.h"
namespace zelk {
static void endProcessForUpdate() { std::_Exit(0); }
static std::shared_ptr<UpdatePackageInstaller> systemInstaller(std::function<SharedResult<>()> exitNow,
                                                               Clock& clock) {
  auto installer = std::make_shared<LinuxReleaseInstaller>(QCoreApplication::applicationFilePath(),
                                                           &LinuxReleaseInstaller::startDetached,
                                                           std::move(exitNow), ReleaseArchiveLimits{}, clock);
  // The new copy's word reaches the host's single-instance channel, which
  // forwards it on "zelk/window_activation".
  setUpdateStartedAction([weak = std::weak_ptr<LinuxReleaseInstaller>(installer)] {
    if (auto held = weak.lock()) held->confirmStarted();
  });
  return installer;
}
}  // namespace zelk
#endif

namespace zelk {

void registerUpdateServices(ServiceContainer& services, Clock& clock) {
  services.registerFactory<AppUpdater>([&clock](ServiceContainer& c) -> std::unique_ptr<AppUpdater> {
    app::CoreSupervisor& core = c.get<app::CoreSupervisor>();
    AppStorage& storage = appStorageProvider(c);
    auto factory = [&core, &storage] {
      const MihomoStatus status = core.status();
      const bool up = status == MihomoStatus::connected || status == MihomoStatus::recovering;
      return createUpdateDownloadClient(up ? std::optional<int>(storage.mihomoMixedPort()) : std::nullopt);
    };
    app::ConnectionResumeStore& resume = c.get<app::ConnectionResumeStore>();
    // Once the new program or the installer runs: the log written out, the
    // queued box writes given their time, then exit code 0.
    auto exitNow = [&resume, &clock] {
      return SharedResult<>::run(
          exitAfterHandOff([&resume] { return resume.idle(); }, clock, [] { endProcessForUpdate(); }));
    };
    std::shared_ptr<UpdatePackageInstaller> installer = systemInstaller(exitNow, clock);
    return std::make_unique<AppUpdater>(
        &apiClientProvider(c), QString::fromLatin1(kAppProductVersion),
        [] { return AppFolders::appSupport(); }, factory, installer, clock);
  });
  services.registerFactory<UpdateInstallHooks>(
      [](ServiceContainer& c) -> std::unique_ptr<UpdateInstallHooks> {
        return std::make_unique<UpdateInstallHooks>(c.get<app::CoreSupervisor>(),
                                                    c.get<app::ConnectionResumeStore>(),
                                                    [&c]() -> app::DesktopConnectionController& {
                                                      return c.get<app::DesktopConnectionController>();
                                                    });
      });
  services.registerFactory<UpdateManager>([](ServiceContainer& c) -> std::unique_ptr<UpdateManager> {
    UpdateInstallHooks& hooks = c.get<UpdateInstallHooks>();
    return std::make_unique<UpdateManager>(
        appUpdaterProvider(c), [&hooks](const UpdateInfo& info) { return hooks.beforeInstall(info); },
        [&hooks] { return hooks.afterFailure(); });
  });
}

AppUpdater& appUpdaterProvider(ServiceContainer& services) { return services.get<AppUpdater>(); }
UpdateManager& updateManagerProvider(ServiceContainer& services) { return services.get<UpdateManager>(); }

}  // namespace zelk
