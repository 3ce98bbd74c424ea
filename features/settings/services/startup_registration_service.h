#pragma once

#include <QObject>
#include <QString>

#include "core/base/service_container.h"
#include "core/base/shared_result.h"

namespace zelk {

namespace app {
class LaunchAtStartup;
}

// The user's login entry as the start-up settings see it.
class StartupRegistrationService : public QObject {
  Q_OBJECT
 public:
  using QObject::QObject;
  virtual SharedResult<bool> isEnabled() = 0;
  virtual SharedResult<bool> enable() = 0;
  virtual SharedResult<bool> disable() = 0;
};

// Over the platform's launch-at-login facility. `isEnabled` also repairs an
// entry of the older form (the executable path without quotes) that the user
// has not switched off: it is rewritten in the current form.
class PluginStartupRegistrationService final : public StartupRegistrationService {
  Q_OBJECT
 public:
  // `executablePath`: the program's resolved executable path, unquoted.
  PluginStartupRegistrationService(app::LaunchAtStartup& facility, QString executablePath);
  // The one of the application: the platform's facility and this program.
  explicit PluginStartupRegistrationService(ServiceContainer& services);

  SharedResult<bool> isEnabled() override;
  SharedResult<bool> enable() override;
  SharedResult<bool> disable() override;

 private:
  app::LaunchAtStartup& m_facility;
  QString m_executablePath;
};

StartupRegistrationService& startupRegistrationServiceProvider(ServiceContainer& services);

}  // namespace zelk
