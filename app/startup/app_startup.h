#pragma once

#include <functional>
#include <memory>
#include <optional>

#include <QPointer>
#include <QStringList>
#include <QWidget>

#include "core/base/clock.h"
#include "core/base/service_container.h"
#include "core/base/shared_result.h"

namespace zelk {

class AppLifecycle;
class DisplayList;
namespace engine {
class BinaryMessenger;
}
class TarnoApp;
class WindowFacility;
namespace app {
class LaunchAtStartup;
}

// The command-line flags the application reads; each is a whole argument,
// matched exactly.
namespace StartupFlag {
inline constexpr const char* updated = "--updated";
inline constexpr const char* resumeLegacyConnection = "--resume-legacy-connection";
inline constexpr const char* connectAfterElevation = "--connect-after-elevation";
}  // namespace StartupFlag

// What start-up works with: the arguments, where the boxes live, the running
// executable, the clock and the window. Tests hand in fakes.
struct StartupEnvironment {
  QStringList arguments;
  // The folder of the boxes; asked by the initializer, whose failure it is
  // when the folder cannot be had.
  std::function<QString()> documentsFolder;
  QString executablePath;
  Clock* clock = nullptr;
  WindowFacility* window = nullptr;
  DisplayList* displays = nullptr;
  app::LaunchAtStartup* launchAtStartup = nullptr;
  // The host's channels; absent in tests, where nothing reaches a host.
  engine::BinaryMessenger* messenger = nullptr;
  // Called with every new service container once the application's own
  // services are wired (tests replace services here).
  std::function<void(ServiceContainer&)> configureServices;
};

// The view that makes the container's services available below it: it owns
// the container (shared with the lifecycle) and holds the root view.
class ApplicationView : public QWidget {
  Q_OBJECT
 public:
  ApplicationView(std::shared_ptr<ServiceContainer> services, QWidget* parent = nullptr);
  const std::shared_ptr<ServiceContainer>& services() const { return m_services; }
  // Gone once the services end (see the constructor).
  TarnoApp* root() const;

 private:
  std::shared_ptr<ServiceContainer> m_services;
  QPointer<TarnoApp> m_root;
};

struct DesktopStartupResult {
  QPointer<ApplicationView> applicationView;
  std::function<SharedResult<>()> desktopServices;
};

// The application's services in a new container: the real ones of this
// subsystem, and the stand-ins of the features that have not landed.
void wireApplicationServices(ServiceContainer& services, const StartupEnvironment& environment);

// The initializer: local storage, the container, system-proxy repair, the UI
// language. Fails when the application cannot start.
SharedResult<DesktopStartupResult> _initializeApplication(const StartupEnvironment& environment);
// The desktop services, after the application view's first frame.
SharedResult<> _initializeDesktopServices(std::shared_ptr<ServiceContainer> services,
                                          const StartupEnvironment& environment);
// The window configuration; `startupFailure` gives the small failure window.
SharedResult<> _initWindow(const StartupEnvironment& environment, bool showOnStart = true,
                           bool startupFailure = false);
// The failure view's action: the failure window, then activation without a shut-down action.
SharedResult<> showStartupFailureWindow(const StartupEnvironment& environment);

// Whether this is the first run on this computer; computed once per process,
// by the first initializer, and kept through retries.
std::optional<bool> freshInstallFlag();
// The lifecycle made by the desktop services; none before.
AppLifecycle* appLifecycle();

inline constexpr Millis kWindowCallTimeout{3000};
inline constexpr Millis kPrimaryDisplayTimeout{2000};

}  // namespace zelk
