#pragma once

#include "core/base/clock.h"
#include "core/base/service_container.h"
#include "features/tray/floating_window_controller.h"
#include "features/tray/tray_service.h"

namespace zelk {

namespace engine {
class BinaryMessenger;
}

// The tray's entries of the application-wide container: the tray service over
// Qt's notification area (under the frame's TrayService), the floating-window
// controller speaking to the host over `messenger` (under the frame's
// FloatingWindowController) and the automatic refreshes (TrayAutoRefresh).
void registerTrayServices(ServiceContainer& services, Clock& clock, engine::BinaryMessenger* messenger);

TrayService& trayServiceProvider(ServiceContainer& services);
FloatingWindowController& floatingWindowEnabledProvider(ServiceContainer& services);

// Made once by the lifecycle after the tray's initialisation: every change of
// what the menu shows asks the tray for a rebuild, and the UI language sets
// the language of the tray's texts.
class TrayAutoRefreshListeners final : public app::TrayAutoRefresh {
  Q_OBJECT
 public:
  explicit TrayAutoRefreshListeners(ServiceContainer& services);
};

}  // namespace zelk
