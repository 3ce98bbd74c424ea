/*
 * Drives the notification-area icon: it reads connection state and choices through callbacks and
 * turns them into an icon, a tooltip and a context menu. init() has to come first, since a rebuild
 * does nothing until m_initialised is set. Rebuild requests pass through the refresh queue to
 * refreshTask, which sets the icon, then the tooltip by way of the ticker, then the menu. The
 * asynchronous steps are static coroutines holding a guarded pointer, because the service can be
 * deleted while one waits. dispose() ends the queue and the ticker and clears the flags a
 * suspended rebuild checks on resuming.
 */
#include "features/tray/tray_service.h"

#include <QDir>
#include <QFileInfo>

#include "core/base/error_text.h"
#include "core/diagnostics/connection_log.h"
#include "core/i18n/app_i18n.h"
#include "features/tray/floating_window_controller.h"

namespace zelk {

// A start later than now, as after the clock was set back, must not give a negative time: start 10
// s and now 8 s yield 0, while now 25 s yields 15 s.
std::chrono::microseconds trayConnectedDuration(std::optional<WallTime> connectedSince, WallTime now) {
  if (!connectedSince || *connectedSince > now) return std::chrono::microseconds(0);
  return now - *connectedSince;
}

TrayService::TrayService(TrayServiceSources sources, NotificationArea& area, Clock& clock, QObject* parent)
    : app::TrayService(parent), m_sources(std::move(sources)), m_area(&area), m_clock(clock) {}

// The provider's disposal ends the tray like the shut-down step does.
TrayService::~TrayService() { dispose(); }

void TrayService::setClickHandler(ClickHandler handler) { m_clickHandler = std::move(handler); }

// The flag is set by refreshTask after the menu is installed and cleared by dispose; the guarded
// area pointer turns null if the area is deleted first.
bool TrayService::isReady() const { return m_isReady && m_area && m_area->isHostAvailable(); }

TrayRefreshQueue& TrayService::refreshQueue() {
  if (!m_refreshQueue) {
    // A running drain holds the queue's shared state, and with it this action, so the action can
    // outlive the service and has to check the pointer first.
    QPointer<TrayService> self(this);
    m_refreshQueue = std::make_unique<TrayRefreshQueue>(
        [self] { return self.isNull() ? SharedResult<>::completed() : self->_refresh(); });
  }
  return *m_refreshQueue;
}

TrayTooltipTicker& TrayService::tooltipTicker() {
  if (!m_tooltipTicker) {
    QPointer<TrayService> self(this);
    m_tooltipTicker = std::make_unique<TrayTooltipTicker>(
        [self](std::exception_ptr error) {
          // Reached by failed timer ticks. A failed update requested by refreshTask goes back
          // through the awaited result instead.
          if (!self.isNull()) self->_logRefreshError(error);
        },
        [self] { return self.isNull() ? SharedResult<>::completed() : self->updateTooltip(); }, m_clock);
  }
  return *m_tooltipTicker;
}

// --- initialisation ---

SharedResult<> TrayService::init() {
  // A second call completes at once, without waiting for the first one to finish.
  if (m_initStarted) return SharedResult<>::completed();
  m_initStarted = true;
  return SharedResult<>::run(initTask(QPointer<TrayService>(this)));
}

QCoro::Task<> TrayService::initTask(QPointer<TrayService> self) {
  // Set before the first refresh below, because refreshTask returns early without it.
  self->m_initialised = true;
  if (self->m_sources.floatingWindow) self->m_floating = &self->m_sources.floatingWindow();
  NotificationArea* area = self->m_area;
  if (area == nullptr) co_return;
  area->addListener(self.data());
  self->m_listening = true;
  SharedResult<> icon = area->setIcon(self->_iconPathForStatus());
  co_await icon;
  if (self.isNull() || self->m_area.isNull()) co_return;
  // A plain name until the first rebuild replaces it with the status text.
  SharedResult<> tooltip = self->m_area->setToolTip(QStringLiteral("Zelk"));
  co_await tooltip;
  if (self.isNull()) co_return;
  SharedResult<> first = self->refresh();
  co_await first;
}

// --- rebuilds ---

SharedResult<> TrayService::refresh() { return refreshQueue().request(); }

void TrayService::scheduleRefresh() { logFailureOf(refresh()); }

void TrayService::logFailureOf(const SharedResult<>& work) {
  QPointer<TrayService> self(this);
  // The callback keeps its own copy of the result so that the error can still be read when the
  // work ends.
  work.onDone([work, self] {
    if (work.isFailed() && !self.isNull()) self->_logRefreshError(work.error());
  });
}

SharedResult<> TrayService::_refresh() {
  return SharedResult<>::run(refreshTask(QPointer<TrayService>(this)));
}

QCoro::Task<> TrayService::refreshTask(QPointer<TrayService> self) {
  if (self.isNull() || !self->m_initialised || self->m_area.isNull()) co_return;
  // Everything is read before the first wait, so one rebuild shows one moment.
  const TrayServiceSources& sources = self->m_sources;
  // An unset source falls back to default values, so a menu can be built without it.
  const DashboardVm vm = sources.dashboard ? sources.dashboard() : DashboardVm{};
  const bool systemProxy = sources.systemProxyEnabled ? sources.systemProxyEnabled() : false;
  const TrayMenuChoices choices =
      deriveTrayMenuChoices(sources.choices ? sources.choices() : TrayChoiceSources{});

  SharedResult<> icon = self->m_area->setIcon(self->_iconPathForStatus());
  co_await icon;
  // The service may have been deleted or disposed during the wait, so the pointer is tested before
  // any member is touched.
  if (self.isNull() || !self->m_initialised) co_return;
  // Besides updating the text, this starts the ticker's timer when connected and stops it
  // otherwise.
  SharedResult<> tooltip = self->tooltipTicker().refresh(vm.status == MihomoStatus::connected);
  co_await tooltip;
  if (self.isNull() || !self->m_initialised || self->m_area.isNull()) co_return;

  TrayMenuInputs in;
  in.floatingWindowEnabled = !self->m_floating.isNull() && self->m_floating->state();
  in.connectedText = vm.status == MihomoStatus::connected ? formatDuration(self->_connectedFor(vm.status))
                                                          : QStringLiteral("\u2014");
  in.exitName = vm.exitName;
  in.manualNodes = choices.manualNodes;
  in.nodeGroups = choices.nodeGroups;
  in.policies = choices.policies;
  in.status = vm.status;
  in.subscriptions = choices.subscriptions;
  in.systemProxyEnabled = systemProxy;
  in.tunnelModeText = displayText(vm.tunnelMode);
  SharedResult<> menu = self->m_area->setContextMenu(TrayMenuBuilder::build(in));
  co_await menu;
  if (self.isNull()) co_return;
  // Copies the flag instead of storing true: if dispose() ran during the last wait, the tray must
  // stay not ready.
  self->m_isReady = self->m_initialised;
}

// --- tooltip ---

SharedResult<> TrayService::updateTooltip() {
  return SharedResult<>::run(tooltipTask(QPointer<TrayService>(this)));
}

QCoro::Task<> TrayService::tooltipTask(QPointer<TrayService> self) {
  if (self.isNull() || !self->m_initialised || self->m_area.isNull()) co_return;
  // Read afresh on every run, so that a timer tick shows the present status and not the one of the
  // last rebuild.
  const DashboardVm vm = self->m_sources.dashboard ? self->m_sources.dashboard() : DashboardVm{};
  SharedResult<> set = self->m_area->setToolTip(self->_tooltipForStatus(vm.status, vm));
  co_await set;
}

QString TrayService::_tooltipForStatus(MihomoStatus status, const DashboardVm& viewModel) const {
  QString text;
  switch (status) {
    case MihomoStatus::disconnected:
      text = AppI18n::pickCurrent(QStringLiteral("Disconnected"), QStringLiteral("未连接"));
      break;
    case MihomoStatus::connecting:
      text = AppI18n::pickCurrent(QStringLiteral("Connecting..."), QStringLiteral("连接中..."));
      break;
    // The one status with a second line: duration after the dot, then the exit name below.
    case MihomoStatus::connected:
      text = AppI18n::pickCurrent(QStringLiteral("Connected"), QStringLiteral("已连接")) +
             QStringLiteral(" \u00B7 ") + formatDuration(_connectedFor(status)) + QLatin1Char('\n') +
             viewModel.exitName;
      break;
    case MihomoStatus::recovering:
      text = AppI18n::pickCurrent(QStringLiteral("Connection issue, recovering"),
                                  QStringLiteral("连接异常，恢复中"));
      break;
    case MihomoStatus::disconnecting:
      text = AppI18n::pickCurrent(QStringLiteral("Disconnecting..."), QStringLiteral("断开中..."));
      break;
    case MihomoStatus::error:
      text = AppI18n::pickCurrent(QStringLiteral("Error"), QStringLiteral("错误"));
      break;
  }
  return QStringLiteral("Zelk \u2014 ") + text;
}

std::chrono::microseconds TrayService::_connectedFor(MihomoStatus status) const {
  if (status != MihomoStatus::connected) return std::chrono::microseconds(0);
  return trayConnectedDuration(m_sources.connectedSince ? m_sources.connectedSince() : std::nullopt,
                               m_clock.now());
}

// --- icon ---

QString TrayService::_iconPathFor(const QString& executableFolder, const QString& workingFolder) {
  const QString first = QDir::toNativeSeparators(executableFolder +
                                                 QStringLiteral("/data/app_assets/assets/icon/app_icon.ico"));
  const QString second =
      QDir::toNativeSeparators(workingFolder + QStringLiteral("/assets/icon/app_icon.ico"));
  if (QFileInfo(first).isFile()) return first;
  if (QFileInfo(second).isFile()) return second;
  // With neither file present the path beside the executable is still returned, so callers get a
  // non-empty path.
  return first;
}

// The same icon serves every status; the files are looked up again on each call.
QString TrayService::_iconPathForStatus() const {
  return _iconPathFor(m_sources.executableFolder, m_sources.workingFolder);
}

// --- events ---

void TrayService::onTrayIconMouseDown() { _showWindow(); }

void TrayService::onTrayIconRightMouseDown() { logFailureOf(_showContextMenu()); }

SharedResult<> TrayService::_showWindow() {
  // An exception thrown by the callback itself becomes a failed result, so callers meet a single
  // form of failure.
  try {
    return m_sources.showMainWindow ? m_sources.showMainWindow() : SharedResult<>::completed();
  } catch (...) {
    return SharedResult<>::failed(std::current_exception());
  }
}

SharedResult<> TrayService::_showContextMenu() {
  return SharedResult<>::run(contextMenuTask(QPointer<TrayService>(this)));
}

QCoro::Task<> TrayService::contextMenuTask(QPointer<TrayService> self) {
  // Waiting for the rebuild first makes the popped-up menu show current choices. If a rebuild is
  // already running, the queue adds another run and this waits for that too.
  SharedResult<> rebuilt = self->refresh();
  co_await rebuilt;
  if (self.isNull() || !self->m_initialised || self->m_area.isNull()) co_return;
  SharedResult<> popped = self->m_area->popUpContextMenu();
  co_await popped;
}

void TrayService::onTrayMenuItemClick(const TrayMenuItem& item) {
  if (!item.key) return;
  // A copy, so the key stays valid even if handling the click replaces the menu that holds the
  // item.
  const QString key = *item.key;
  if (key == QLatin1String("show_window")) {
    _showWindow();
  } else if (key == QLatin1String("floating_window")) {
    SharedResult<> toggled;
    // Without a floatingWindow source the call throws std::bad_function_call, which is logged like
    // a failed toggle.
    try {
      FloatingWindowController& floating = m_sources.floatingWindow();
      toggled = floating.setEnabled(!floating.state());
    } catch (...) {
      toggled = SharedResult<>::failed(std::current_exception());
    }
    logFailureOf(toggled);
  } else if (m_clickHandler) {
    // Other keys, such as those of node choices, are handed on uninterpreted; with no handler set
    // the click is ignored.
    m_clickHandler(key);
  }
}

void TrayService::_logRefreshError(std::exception_ptr error) {
  // C++ keeps no stack trace with an error: the line after the text stays empty.
  ConnectionLog::instance().record(
      LogLevel::Warning, QStringLiteral("tray"),
      QStringLiteral("Tray refresh failed: ") + errorText(error) + QLatin1Char('\n'));
}

// --- end ---

SharedResult<> TrayService::dispose() {
  return SharedResult<>::run(disposeTask(QPointer<TrayService>(this)));
}

QCoro::Task<> TrayService::disposeTask(QPointer<TrayService> self) {
  if (!self->m_floating.isNull()) self->m_floating->shutdown();
  // The ticker and queue end before the check below, so they are closed even if init() never ran.
  // Requests made afterwards complete at once.
  self->tooltipTicker().dispose();
  self->refreshQueue().dispose();
  if (!self->m_initialised) co_return;
  // Cleared before the wait, so that a suspended rebuild stops when it resumes and a repeated
  // dispose(), such as the destructor's, does not destroy the icon twice.
  self->m_initialised = false;
  self->m_isReady = false;
  NotificationArea* area = self->m_area;
  if (area == nullptr) co_return;
  if (self->m_listening) {
    area->removeListener(self.data());
    self->m_listening = false;
  }
  SharedResult<> destroyed = area->destroy();
  // Nothing may use self after this wait: when the destructor started the task, the service is
  // already gone.
  co_await destroyed;
}

}  // namespace zelk
