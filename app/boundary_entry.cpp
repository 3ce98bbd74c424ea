// The application library's entry point as the Windows host calls it, across
// the C boundary (engine/zelk_app_boundary.h): the host owns the process, the
// top-level window and the one message loop; the toolkit rides that loop
// (its event dispatcher takes its messages from the host's dispatch), and the
// application's view is a child window of the host's window.
#include "app/boundary_entry.h"

#include <memory>
#include <string>
#include <vector>

#include <QApplication>
#include <QDir>
#include <QWidget>
#include <QWindow>

#include "app/app_engine.h"
#include "core/base/program_end.h"
#include "core/diagnostics/connection_log.h"
#include "engine/engine_api.h"
#include "engine/host_api_messenger.h"
#include "engine/win32/app_module.h"
#include "ui/theme/system_fonts.h"
#include "ui/window/qt_window_facility.h"
#include "ui/window/win32/make_host_window_control.h"

namespace zelk::app {
namespace {

class BoundaryEngine final : public engine::EngineApi {
 public:
  BoundaryEngine(const ZelkHostApi& host, QWidget* view)
      : m_dataFolder(QDir::fromNativeSeparators(QString::fromUtf8(host.dataFolder))),
        m_messenger(host),
        m_view(view) {
    for (uint32_t i = 0; i < host.argumentCount; ++i) m_arguments.emplace_back(host.arguments[i]);
  }

  int version() const override { return kVersion; }
  const std::vector<std::string>& arguments() const override { return m_arguments; }
  QString dataFolder() const override { return m_dataFolder; }
  QString assetFolder() const override { return m_dataFolder + QStringLiteral("/app_assets"); }
  engine::BinaryMessenger& messenger() override { return m_messenger; }
  engine::HostApiMessenger& hostMessenger() { return m_messenger; }
  QWidget* window() override { return m_view; }
  QObject* plugin(std::string_view) override { return nullptr; }

 private:
  std::vector<std::string> m_arguments;
  QString m_dataFolder;
  engine::HostApiMessenger m_messenger;
  QWidget* m_view;
};

// Everything the entry point makes, released by the host's last call.
struct Running {
  int argc = 1;
  char programName[8] = "Zelk";
  char* argv[2] = {programName, nullptr};
  std::unique_ptr<QApplication> application;
  QWidget* view = nullptr;
  std::unique_ptr<BoundaryEngine> engine;
  std::unique_ptr<HostWindowFacility> facility;
  QtDisplayList displays;
};

Running* running = nullptr;

int onMessage(void*, void*, uint32_t message, uintptr_t wParam, intptr_t lParam, intptr_t* result) {
  if (running == nullptr || !running->facility) return 0;
  return running->facility->onHostMessage(message, wParam, lParam, result);
}

// A font was installed or removed (the host's WM_FONTCHANGE).
void reloadFonts(void*) {
  if (running == nullptr) return;
  reloadSystemFonts();
  ConnectionLog::instance().record(LogLevel::Info, QStringLiteral("fonts"),
                                   QStringLiteral("the system's fonts changed: reloaded"));
}

void shutDown(void*) {
  if (running == nullptr) return;
  // The host's window is going and its loop ends after this call: the
  // toolkit never sees its own loop end, so what it would do then happens now.
  ProgramEnd::runActions();
  running->engine->hostMessenger().close();
  running->facility.reset();
  delete running->view;
  running->engine.reset();
  running->application.reset();
  delete running;
  running = nullptr;
}

// The session ends and Windows ends the process next: what must happen at
// any end happens now. The toolkit may already have run the end actions (it
// runs them when its own windows hear of the session's end): the log is
// written again for what the ordered shut-down recorded since.
void runEndActions(void*) {
  ProgramEnd::runActions();
  ConnectionLog::instance().flushSync();
}

}  // namespace
}  // namespace zelk::app

int zelk::app::enterFromHost(const ZelkHostApi* host, ZelkAppView* view, const ApplicationStart& start) {
  using namespace zelk;
  // A library from another build must not run against a host it does not know.
  if (host == nullptr || view == nullptr || host->version != ZELK_APP_BOUNDARY_VERSION) return 2;
  if (host->topLevelWindow == nullptr || running != nullptr) return 3;
  engine::win32::pinThisModule();

  auto* state = new Running;
  running = state;
  state->application = std::make_unique<QApplication>(state->argc, state->argv);
  QApplication::setOrganizationName(QStringLiteral("online.zelk"));
  QApplication::setApplicationName(QStringLiteral("Zelk"));
  // The window is the host's: the program ends when the host's window goes.
  QApplication::setQuitOnLastWindowClosed(false);

  // The view: a native child of the host's top-level window, which the host
  // keeps filling its client area.
  state->view = new QWidget(nullptr, Qt::FramelessWindowHint);
  state->view->setObjectName(QStringLiteral("applicationWindow"));
  state->view->setAttribute(Qt::WA_NativeWindow);
  const WId viewId = state->view->winId();
  void* const top = host->topLevelWindow;
  if (QWindow* window = state->view->windowHandle())
    window->setParent(QWindow::fromWinId(reinterpret_cast<WId>(top)));

  const ZelkHostApi hostApi = *host;
  auto endProgram = [hostApi]() { hostApi.endProgram(hostApi.host); };
  state->facility =
      std::make_unique<HostWindowFacility>(win32::makeHostWindowControl(top, endProgram), state->view);
  state->engine = std::make_unique<BoundaryEngine>(*host, state->view);
  setAppEngine(state->engine.get());
  HostWindowFacility* facility = state->facility.get();
  ProgramEnd::setQuit([facility] { facility->destroy(); });

  if (!start(*state->engine, *state->facility, state->displays)) {
    shutDown(nullptr);
    return 4;
  }
  state->view->show();

  view->app = nullptr;
  view->viewWindow = reinterpret_cast<void*>(viewId);
  view->messageHook = &onMessage;
  view->reloadFonts = &reloadFonts;
  view->shutDown = &shutDown;
  view->runEndActions = &runEndActions;
  return 0;
}
