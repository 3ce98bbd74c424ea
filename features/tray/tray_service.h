#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>

#include <QPointer>

#include "ui/services/neighbour_services.h"
#include "core/base/clock.h"
#include "features/connect/models/dashboard_vm.h"
#include "features/tray/floating_window_controller.h"
#include "features/tray/notification_area.h"
#include "features/tray/tray_menu.h"
#include "features/tray/tray_refresh_queue.h"
#include "features/tray/tray_tooltip_ticker.h"

namespace zelk {

// What the tray reads (it only reads, it never watches) and calls.
struct TrayServiceSources {
  std::function<DashboardVm()> dashboard;
  // When the core became connected; none while it is not or has no state.
  std::function<std::optional<WallTime>()> connectedSince;
  std::function<bool()> systemProxyEnabled;
  std::function<TrayChoiceSources()> choices;
  // Makes the floating-window controller on first use.
  std::function<FloatingWindowController&()> floatingWindow;
  std::function<SharedResult<>()> showMainWindow;
  // The running executable's folder and the working directory, where the icon is looked for.
  QString executableFolder;
  QString workingFolder;
};

// Time connected: zero without a start or with one after now.
std::chrono::microseconds trayConnectedDuration(std::optional<WallTime> connectedSince, WallTime now);

// The application in the notification area: one icon, a tooltip with the
// connection state (ticking while connected) and a context menu of the main
// commands and the current choices, rebuilt through one coalescing queue.
class TrayService final : public app::TrayService, private NotificationAreaListener {
  Q_OBJECT
 public:
  TrayService(TrayServiceSources sources, NotificationArea& area, Clock& clock, QObject* parent = nullptr);
  ~TrayService() override;

  void setClickHandler(ClickHandler handler) override;
  SharedResult<> init() override;
  // Ready once a menu is installed, and only while a tray host shows the
  // icon: without one, hiding the window would leave no way back.
  bool isReady() const override;
  SharedResult<> refresh() override;
  void scheduleRefresh();
  SharedResult<> dispose() override;
  void onTrayMenuItemClick(const TrayMenuItem& item) override;

  bool isInitialised() const { return m_initialised; }
  bool isTooltipTicking() const { return m_tooltipTicker && m_tooltipTicker->isTicking(); }

  static QString _iconPathFor(const QString& executableFolder, const QString& workingFolder);
  QString _iconPathForStatus() const;
  QString _tooltipForStatus(MihomoStatus status, const DashboardVm& viewModel) const;
  std::chrono::microseconds _connectedFor(MihomoStatus status) const;
  static TrayMenuChoice _nodeChoice(const Node& node, std::optional<std::int64_t> currentGroupId,
                                    std::optional<std::int64_t> currentNodeId) {
    return trayNodeChoice(node, currentGroupId, currentNodeId);
  }

 private:
  void onTrayIconMouseDown() override;
  void onTrayIconMouseUp() override {}
  void onTrayIconRightMouseDown() override;
  void onTrayIconRightMouseUp() override {}
  // The host shows the menu the icon carries: it is rebuilt for the choices
  // of the moment.
  void onTrayMenuAboutToShow() override { scheduleRefresh(); }

  TrayRefreshQueue& refreshQueue();
  TrayTooltipTicker& tooltipTicker();
  SharedResult<> _refresh();
  SharedResult<> updateTooltip();
  SharedResult<> _showContextMenu();
  SharedResult<> _showWindow();
  void _logRefreshError(std::exception_ptr error);
  // Logs the work's failure, if it fails, once it has ended.
  void logFailureOf(const SharedResult<>& work);
  static QCoro::Task<> initTask(QPointer<TrayService> self);
  static QCoro::Task<> refreshTask(QPointer<TrayService> self);
  static QCoro::Task<> tooltipTask(QPointer<TrayService> self);
  static QCoro::Task<> contextMenuTask(QPointer<TrayService> self);
  static QCoro::Task<> disposeTask(QPointer<TrayService> self);

  TrayServiceSources m_sources;
  QPointer<NotificationArea> m_area;
  Clock& m_clock;
  ClickHandler m_clickHandler;
  QPointer<FloatingWindowController> m_floating;
  bool m_initialised = false;
  bool m_isReady = false;
  bool m_initStarted = false;
  bool m_listening = false;
  std::unique_ptr<TrayRefreshQueue> m_refreshQueue;
  std::unique_ptr<TrayTooltipTicker> m_tooltipTicker;
};

}  // namespace zelk
