#include "ui/window/main_window.h"

#include <cmath>
#include <stdexcept>

#include <QDebug>

#include "ui/window/window_geometry.h"
#include "core/base/error_text.h"
#include "core/base/text.h"
#include "engine/channel_names.h"
#include "engine/method_channel.h"

namespace zelk {

namespace {

struct Globals {
  MainWindowEnvironment environment;
  std::unique_ptr<DesktopWindowVisibility> visibility;
  std::unique_ptr<AdaptiveDesktopWindow> adaptive;
  std::unique_ptr<engine::MethodChannel> activationChannel;
  UpdateShutdownAction updateShutdown;
  EndAction end;
  std::function<void()> updateStarted;
};

Globals& globals() {
  static Globals g;
  return g;
}

}  // namespace

void installMainWindowEnvironment(MainWindowEnvironment environment) {
  Globals& g = globals();
  g.activationChannel.reset();
  g.updateShutdown = {};
  g.environment = environment;
  g.visibility =
      environment.window ? std::make_unique<DesktopWindowVisibility>(*environment.window) : nullptr;
  g.adaptive = environment.window && environment.displays && environment.clock
                   ? std::make_unique<AdaptiveDesktopWindow>(*environment.window, *environment.displays,
                                                             *environment.clock)
                   : nullptr;
}

const MainWindowEnvironment& mainWindowEnvironment() { return globals().environment; }

DesktopWindowVisibility& mainWindowVisibility() {
  if (!globals().visibility) throw std::logic_error("the main window is not installed");
  return *globals().visibility;
}

SharedResult<> showMainWindowFromTray() {
  try {
    return mainWindowVisibility().show();
  } catch (...) {
    return SharedResult<>::failed(std::current_exception());
  }
}

SharedResult<> hideMainWindowToTray() {
  try {
    return mainWindowVisibility().hideToTray();
  } catch (...) {
    return SharedResult<>::failed(std::current_exception());
  }
}

SharedResult<> minimizeMainWindow() {
  try {
    return mainWindowVisibility().minimize();
  } catch (...) {
    return SharedResult<>::failed(std::current_exception());
  }
}

// --- DesktopWindowVisibility ---

SharedResult<> DesktopWindowVisibility::show() {
  if (*m_shuttingDown) return SharedResult<>::completed();
  return SharedResult<>::run(showTask(m_window, m_shuttingDown));
}

SharedResult<> DesktopWindowVisibility::hideToTray() {
  if (*m_shuttingDown) return SharedResult<>::completed();
  return SharedResult<>::run(hideTask(m_window, m_shuttingDown));
}

SharedResult<> DesktopWindowVisibility::minimize() {
  if (*m_shuttingDown) return SharedResult<>::completed();
  return SharedResult<>::run(minimizeTask(m_window, m_shuttingDown));
}

SharedResult<> DesktopWindowVisibility::beginShutdown() {
  *m_shuttingDown = true;
  return SharedResult<>::run(shutdownTask(m_window));
}

QCoro::Task<> DesktopWindowVisibility::showTask(WindowFacility* window, std::shared_ptr<bool> shuttingDown) {
  // A shut-down may begin during any of these waits; from then on the window
  // stays where the shut-down puts it.
  auto settingSkipTaskbarFalse = window->setSkipTaskbar(false);
  co_await settingSkipTaskbarFalse;
  if (*shuttingDown) co_return;
  auto checkingMinimized = window->isMinimized();
  const bool minimized = co_await checkingMinimized;
  if (*shuttingDown) co_return;
  if (minimized) {
    auto restoring = window->restore();
    co_await restoring;
    if (*shuttingDown) co_return;
  }
  auto checkingVisible = window->isVisible();
  const bool visible = co_await checkingVisible;
  if (*shuttingDown) co_return;
  if (!visible) {
    auto showing = window->show();
    co_await showing;
    if (*shuttingDown) co_return;
  }
  auto focusing = window->focus();
  co_await focusing;
}

QCoro::Task<> DesktopWindowVisibility::hideTask(WindowFacility* window, std::shared_ptr<bool> shuttingDown) {
  auto settingSkipTaskbarTrue = window->setSkipTaskbar(true);
  co_await settingSkipTaskbarTrue;
  if (*shuttingDown) co_return;
  auto hiding = window->hide();
  co_await hiding;
}

QCoro::Task<> DesktopWindowVisibility::minimizeTask(WindowFacility* window,
                                                    std::shared_ptr<bool> shuttingDown) {
  auto settingSkipTaskbarFalse2 = window->setSkipTaskbar(false);
  co_await settingSkipTaskbarFalse2;
  if (*shuttingDown) co_return;
  auto minimizing = window->minimize();
  co_await minimizing;
}

QCoro::Task<> DesktopWindowVisibility::shutdownTask(WindowFacility* window) {
  std::exception_ptr hideError;
  try {
    auto hiding2 = window->hide();
    co_await hiding2;
  } catch (...) {
    hideError = std::current_exception();
  }
  auto settingSkipTaskbarTrue2 = window->setSkipTaskbar(true);
  co_await settingSkipTaskbarTrue2;
  if (hideError) std::rethrow_exception(hideError);
}

// --- AdaptiveDesktopWindow ---

AdaptiveDesktopWindow::AdaptiveDesktopWindow(WindowFacility& window, DisplayList& displays, Clock& clock)
    : m_window(&window), m_displays(&displays), m_clock(&clock) {}

AdaptiveDesktopWindow& AdaptiveDesktopWindow::instance() {
  if (!globals().adaptive) throw std::logic_error("the main window is not installed");
  return *globals().adaptive;
}

void AdaptiveDesktopWindow::start() {
  if (m_timer) return;
  m_timer = m_clock->createTimer();
  m_timer->start(kInterval, true, [this] { refresh(); });
}

SharedResult<> AdaptiveDesktopWindow::refresh() {
  return SharedResult<>::run(refreshTask(m_window, m_displays, m_memory));
}

QCoro::Task<> AdaptiveDesktopWindow::refreshTask(WindowFacility* window, DisplayList* displays,
                                                 std::shared_ptr<Memory> memory) {
  if (memory->busy) co_return;
  memory->busy = true;
  struct ClearBusy {
    Memory* m;
    ~ClearBusy() { m->busy = false; }
  } clearBusy{memory.get()};
  try {
    auto displaysStep = displays->displays();
    const QList<Display> all = co_await displaysStep;
    if (all.isEmpty()) co_return;
    auto boundsStep = window->bounds();
    const QRectF current = co_await boundsStep;
    const Display display = displayForWindow(all, current.center());
    const QRectF area = workArea(display);
    const QRectF target = preferredWindowBounds(display);
    const bool sameDisplay = memory->displayId == display.id && memory->workArea == area;
    if (sameDisplay && std::abs(current.width() - target.width()) < 2 &&
        std::abs(current.height() - target.height()) < 2) {
      co_return;
    }
    auto settingBounds = window->setBounds(target);
    co_await settingBounds;
    memory->displayId = display.id;
    memory->workArea = area;
  } catch (...) {
    // The next tick tries again; this is no event for the connection log.
    qDebug().noquote() << QStringLiteral("Desktop window size refresh failed: ") +
                              errorText(std::current_exception());
  }
}

// --- window activation ---

namespace {

QCoro::Task<> runActivationCall(std::string method, engine::ChannelValue arguments,
                                std::shared_ptr<engine::MethodResult> result) {
  try {
    if (method == "shutdown") {
      const EndAction action = globals().end;
      if (!action) throw std::runtime_error("no ordered shut-down here");
      const std::string* reason = arguments.asString();
      auto ending = action(QString::fromStdString(reason != nullptr ? *reason : std::string("terminated")));
      co_await ending;
    } else if (method == "activate") {
      auto showingMainWindowFromTray = showMainWindowFromTray();
      co_await showingMainWindowFromTray;
    } else if (method == "updateStarted") {
      if (const std::function<void()> action = globals().updateStarted) action();
    } else if (method == "shutdownForUpdate") {
      const UpdateShutdownAction action = globals().updateShutdown;
      if (action) {
        auto actionStep = action();
        co_await actionStep;
      }
    }
    result->success();
  } catch (...) {
    result->error("window_activation", toUtf8(errorText(std::current_exception())));
  }
}

QCoro::Task<> announceReady(engine::MethodChannel* channel) {
  auto invokingMethod = channel->invokeMethod("ready");
  const engine::ChannelValue reply = co_await invokingMethod;
  const bool* activated = reply.asBool();
  if (activated != nullptr && *activated) {
    auto showingMainWindowFromTray2 = showMainWindowFromTray();
    co_await showingMainWindowFromTray2;
  }
}

}  // namespace

void setUpdateStartedAction(std::function<void()> onUpdateStarted) {
  globals().updateStarted = std::move(onUpdateStarted);
}

SharedResult<> initializeWindowActivation(UpdateShutdownAction onUpdateShutdown, EndAction onEnd) {
  Globals& g = globals();
  if (g.environment.messenger == nullptr) {
    return SharedResult<>::failed(std::make_exception_ptr(std::runtime_error("no host channel")));
  }
  g.updateShutdown = std::move(onUpdateShutdown);
  g.end = std::move(onEnd);
  if (!g.activationChannel) {
    g.activationChannel = std::make_unique<engine::MethodChannel>(
        *g.environment.messenger, std::string(engine::kWindowActivationChannel));
  }
  g.activationChannel->setMethodCallHandler(
      [](const engine::MethodCall& call, std::unique_ptr<engine::MethodResult> result) {
        SharedResult<>::run(runActivationCall(call.method, call.arguments,
                                              std::shared_ptr<engine::MethodResult>(std::move(result))));
      });
  return SharedResult<>::run(announceReady(g.activationChannel.get()));
}

}  // namespace zelk
