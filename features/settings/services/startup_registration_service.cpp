#include "features/settings/services/startup_registration_service.h"

#include <QCoreApplication>

#include "ui/services/neighbour_services.h"
#include "platform/launch/launch_at_startup.h"
#include "platform/launch/startup_entry_repair.h"

namespace zelk {

namespace {

template <typename F>
SharedResult<bool> settled(F step) {
  try {
    return SharedResult<bool>::completed(step());
  } catch (...) {
    return SharedResult<bool>::failed(std::current_exception());
  }
}

}  // namespace

PluginStartupRegistrationService::PluginStartupRegistrationService(app::LaunchAtStartup& facility,
                                                                   QString executablePath)
    : m_facility(facility), m_executablePath(std::move(executablePath)) {}

PluginStartupRegistrationService::PluginStartupRegistrationService(ServiceContainer&)
    : PluginStartupRegistrationService(platformLaunchAtStartup(),
                                       startupProgramPath(QCoreApplication::applicationFilePath())) {}

SharedResult<bool> PluginStartupRegistrationService::enable() {
  return settled([this] { return m_facility.enable(); });
}

SharedResult<bool> PluginStartupRegistrationService::disable() {
  return settled([this] { return m_facility.disable(); });
}

SharedResult<bool> PluginStartupRegistrationService::isEnabled() {
  return settled([this] {
    return startupEntryEnabledAfterRepair([this] { return m_facility.query(); },
                                          [this] {
                                            const app::LaunchAtStartupEntry entry = m_facility.readEntry();
                                            StartupEntryValues<QString> values{entry.run, std::nullopt};
                                            if (entry.approved)
                                              values.approved = std::vector<std::uint8_t>(
                                                  entry.approved->cbegin(), entry.approved->cend());
                                            return values;
                                          },
                                          [this] { return m_facility.enable(); }, m_executablePath);
  });
}

StartupRegistrationService& startupRegistrationServiceProvider(ServiceContainer& services) {
  return services.get<PluginStartupRegistrationService>();
}

}  // namespace zelk
