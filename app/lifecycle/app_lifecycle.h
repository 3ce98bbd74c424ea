#pragma once

#include <memory>
#include <optional>

#include <QObject>
#include <QString>

#include "app/lifecycle/desktop_shutdown.h"
#include "core/base/clock.h"
#include "core/base/service_container.h"
#include "core/base/shared_result.h"

namespace zelk {

class WindowFacility;

// The one object that decides when the program ends: it hears the window's
// close, receives the tray's clicks, initializes the tray and owns the
// ordered shut-down. It lives until the process ends.
class AppLifecycle : public QObject {
  Q_OBJECT
 public:
  AppLifecycle(std::shared_ptr<ServiceContainer> services, WindowFacility& window, Clock& clock,
               QObject* parent = nullptr);

  // The start-up step "tray initialization".
  SharedResult<> init();
  // The main window's close event.
  void onWindowClose();
  // The tray service's click handler.
  void _handleTrayClick(const QString& key);
  SharedResult<> _shutdown();
  // The session ends (sign-out, restart, power-off) or the system ends the
  // program: the same shut-down, but the desktop's proxy is given back
  // first, at once, since the process may be cut off at any moment now.
  SharedResult<> shutdownForSessionEnd();
  // Before an installer update: pins the connected state for the next start, then shuts down.
  SharedResult<> _shutdownForUpdate();

  bool isShuttingDown() const { return m_shuttingDown; }
  // The shut-down sequence, built on first use.
  DesktopShutdown& exitSequence();

 private:
  static QCoro::Task<> initTask(QPointer<AppLifecycle> self);
  static QCoro::Task<> closeDecision(QPointer<AppLifecycle> self);
  static QCoro::Task<> shutdownTask(QPointer<AppLifecycle> self);
  static QCoro::Task<> shutdownForUpdateTask(QPointer<AppLifecycle> self);
  static QCoro::Task<> trayAction(QPointer<AppLifecycle> self, QString key);
  SharedResult<> disposeProviders();
  bool alive() const { return !m_services->isDisposed(); }

  std::shared_ptr<ServiceContainer> m_services;
  WindowFacility* m_window;
  Clock* m_clock;
  bool m_shuttingDown = false;
  std::unique_ptr<DesktopShutdown> m_exit;
  std::optional<SharedResult<>> m_shutdownRun;
};

}  // namespace zelk
