#pragma once

#include <functional>
#include <memory>
#include <optional>

#include <QRectF>
#include <QString>

#include <qcoro/qcorotask.h>

#include "ui/window/window_facility.h"
#include "core/base/clock.h"
#include "core/base/shared_result.h"

namespace zelk {

namespace engine {
class BinaryMessenger;
class MethodChannel;
}  // namespace engine

// What the main-window functions act through: the host's window, the display
// list, the clock of the fit timer and the messenger of the host channels.
struct MainWindowEnvironment {
  WindowFacility* window = nullptr;
  DisplayList* displays = nullptr;
  Clock* clock = nullptr;
  engine::BinaryMessenger* messenger = nullptr;
};

// Installs the environment and makes fresh process-wide instances of the
// visibility state and the window-fit timer (a test installs its fakes).
void installMainWindowEnvironment(MainWindowEnvironment environment);
const MainWindowEnvironment& mainWindowEnvironment();

// Every show, hide and minimize of the main window goes through here, so that
// nothing brings the window back once the shut-down has begun.
class DesktopWindowVisibility {
 public:
  explicit DesktopWindowVisibility(WindowFacility& window) : m_window(&window) {}

  SharedResult<> show();
  SharedResult<> hideToTray();
  SharedResult<> minimize();
  // Hides the window and its taskbar entry for good.
  SharedResult<> beginShutdown();
  bool isShuttingDown() const { return *m_shuttingDown; }

 private:
  static QCoro::Task<> showTask(WindowFacility* window, std::shared_ptr<bool> shuttingDown);
  static QCoro::Task<> hideTask(WindowFacility* window, std::shared_ptr<bool> shuttingDown);
  static QCoro::Task<> minimizeTask(WindowFacility* window, std::shared_ptr<bool> shuttingDown);
  static QCoro::Task<> shutdownTask(WindowFacility* window);

  WindowFacility* m_window;
  std::shared_ptr<bool> m_shuttingDown = std::make_shared<bool>(false);
};

DesktopWindowVisibility& mainWindowVisibility();
SharedResult<> showMainWindowFromTray();
SharedResult<> hideMainWindowToTray();
SharedResult<> minimizeMainWindow();

// Keeps the main window at its preferred size on the display it sits on: a
// 3 s timer refits and re-centres it when it moved to another display, when
// that display's work area changed, or when its size drifted by 2 px or more.
class AdaptiveDesktopWindow {
 public:
  AdaptiveDesktopWindow(WindowFacility& window, DisplayList& displays, Clock& clock);

  static AdaptiveDesktopWindow& instance();

  static constexpr Millis kInterval{3000};

  // Starts the timer once; it ticks for the rest of the process.
  void start();
  bool isStarted() const { return m_timer != nullptr; }
  SharedResult<> refresh();

 private:
  struct Memory {
    bool busy = false;
    std::optional<QString> displayId;
    std::optional<QRectF> workArea;
  };
  static QCoro::Task<> refreshTask(WindowFacility* window, DisplayList* displays,
                                   std::shared_ptr<Memory> memory);

  WindowFacility* m_window;
  DisplayList* m_displays;
  Clock* m_clock;
  std::unique_ptr<Timer> m_timer;
  std::shared_ptr<Memory> m_memory = std::make_shared<Memory>();
};

// The application's side of "zelk/window_activation": installs the handler of
// the host's calls ("activate" shows the window, "shutdownForUpdate" runs
// `onUpdateShutdown` when given), replacing an earlier one, then announces
// "ready" and shows the window when an activation arrived before.
using UpdateShutdownAction = std::function<SharedResult<>()>;
// "shutdown" (a signal, the session's end) runs `onEnd` with the host's words
// for how the program is ended; without it the call fails and the host ends
// the program itself.
using EndAction = std::function<SharedResult<>(const QString& reason)>;
SharedResult<> initializeWindowActivation(UpdateShutdownAction onUpdateShutdown = {}, EndAction onEnd = {});
// "updateStarted": the new release's copy says it is up, which the waiting
// self-update hears through this.
void setUpdateStartedAction(std::function<void()> onUpdateStarted);

}  // namespace zelk
