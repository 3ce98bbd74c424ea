#include "host/win32/host_window.h"

#include <memory>
#include <optional>

#include "engine/channel_names.h"
#include "host/win32/app_identity.h"
#include "host/win32/windows_sharing_system.h"

namespace zelk::host::win32 {
namespace {

// Work the application queued (messages, replies, tasks) runs on this
// message, one batch per post.
constexpr UINT kRunBoundaryWorkMessage = WM_APP + 0x21;
// The application asked to end the program: after everything it queued
// before, the loop's top ends it (HostWindow::endIfDue).
constexpr UINT kEndProgramMessage = WM_APP + 0x22;
// Shown by Windows while the session's end waits for the ordered shut-down.
constexpr const wchar_t* kSessionEndReason = L"Zelk is restoring your network settings.";

std::string utf8Path(const std::wstring& path) {
  return narrowUtf16(std::u16string(path.begin(), path.end()));
}

}  // namespace

UINT activateMessage() {
  static const UINT message = RegisterWindowMessageW(L"Zelk.Desktop.Activate");
  return message;
}

UINT shutdownForUpdateMessage() {
  static const UINT message = RegisterWindowMessageW(L"Zelk.Desktop.ShutdownForUpdate");
  return message;
}

std::wstring executableFolder() {
  std::wstring folder = executablePath();
  const std::size_t slash = folder.find_last_of(L"\\/");
  folder.erase(slash == std::wstring::npos ? 0 : slash);
  while (!folder.empty() && (folder.back() == L'\\' || folder.back() == L'/')) folder.pop_back();
  return folder;
}

HostWindow::HostWindow(EngineProject project, HostSystem system)
    : m_project(std::move(project)),
      m_messenger([this]() {
        if (handle() != nullptr) PostMessageW(handle(), kRunBoundaryWorkMessage, 0, 0);
      }),
      m_processJob(system.processJob != nullptr ? *system.processJob : m_windowsJobView),
      m_wfpGuard(system.filteringPlatform != nullptr ? *system.filteringPlatform : m_windowsWfpApi),
      m_sharing{m_processJob, m_udpGuard, m_sharingSystem, narrowUtf16(sharingHelperPath().value_or(u""))},
      m_powerBackend(system.power != nullptr ? *system.power : m_windowsPower) {
  m_messenger.setEndProgram([this]() {
    if (handle() != nullptr) PostMessageW(handle(), kEndProgramMessage, 0, 0);
  });
}

HostWindow::~HostWindow() {
  m_networkPower.reset();
  m_powerKeeper.reset();
  m_wfpGuard.disable();
  // Ends every process handed over with "watchProcess".
  m_processJob.close();
  m_floatingWindow.dispose();
  m_floatingTraffic.reset();
  m_networkSharing.reset();
  m_tunGuard.reset();
  m_windowActivation.reset();
  stopApplication();
}

std::vector<std::string> HostWindow::openChannels() const {
  std::vector<std::string> names;
  for (const auto* channel :
       {&m_floatingTraffic, &m_networkPower, &m_tunGuard, &m_networkSharing, &m_windowActivation}) {
    if (*channel) names.push_back((*channel)->name());
  }
  return names;
}

bool HostWindow::onCreate() {
  stopApplication();
  // After the relaunch with administrator rights a normal start of the
  // program runs below this window's integrity level, and the system would
  // drop its activation. The installer's shut-down stays filtered: the
  // installer the program starts has its rights, and a program below them
  // must not be able to end an elevated copy.
  ChangeWindowMessageFilterEx(handle(), activateMessage(), MSGFLT_ALLOW, nullptr);
  const std::wstring folder = executableFolder();
  m_dataFolder = utf8Path(folder + L"\\data");
  const ZelkHostApi api = m_messenger.hostApi(m_project.arguments, m_dataFolder, handle());
  if (m_application.start(folder + L"\\" + m_project.applicationLibrary, api, m_project.createdConsole) !=
      engine::win32::AppLibrary::Start::Started) {
    m_messenger.closeApplication();
    return false;
  }

  // The five channels, in this order; the application's first calls wait in
  // the queue until the loop runs, so none of them is missed.
  const auto open = [this](std::string_view name) {
    return std::make_unique<engine::BoundaryMethodChannel>(m_messenger, std::string(name));
  };
  m_floatingTraffic = open(engine::kFloatingTrafficChannel);
  m_floatingWindow.attach(handle(), [this](const char* event) {
    // Sent without waiting; nothing when the channel is already gone.
    if (m_floatingTraffic) m_floatingTraffic->invokeMethod(event);
  });
  m_floatingTraffic->setMethodCallHandler(
      [this](const engine::MethodCall& call, std::unique_ptr<engine::MethodResult> result) {
        handleFloatingTrafficCall(m_floatingWindow, call, std::move(result));
      });
  m_powerKeeper = std::make_unique<host::PowerRequestKeeper>(m_powerBackend);
  m_networkPower = open(engine::kNetworkPowerChannel);
  m_networkPower->setMethodCallHandler(
      [this](const engine::MethodCall& call, std::unique_ptr<engine::MethodResult> result) {
        handleNetworkPowerCall(*m_powerKeeper, call, std::move(result));
      });
  m_tunGuard = open(engine::kTunGuardChannel);
  m_tunGuard->setMethodCallHandler(
      [this](const engine::MethodCall& call, std::unique_ptr<engine::MethodResult> result) {
        handleTunGuardCall(m_udpGuard, call, std::move(result));
      });
  m_networkSharing = open(engine::kNetworkSharingChannel);
  m_networkSharing->setMethodCallHandler(
      [this](const engine::MethodCall& call, std::unique_ptr<engine::MethodResult> result) {
        handleNetworkSharingCall(m_sharing, call, std::move(result));
      });
  m_windowActivation = open(engine::kWindowActivationChannel);
  m_windowActivation->setMethodCallHandler(
      [this](const engine::MethodCall& call, std::unique_ptr<engine::MethodResult> result) {
        handleWindowActivationCall(call, std::move(result));
      });

  embedContent(static_cast<HWND>(m_application.view().viewWindow));
  RedrawWindow(handle(), nullptr, nullptr, RDW_INVALIDATE | RDW_ALLCHILDREN);
  return true;
}

void HostWindow::handleWindowActivationCall(const engine::MethodCall& call,
                                            std::unique_ptr<engine::MethodResult> result) {
  if (call.method != "ready") {
    result->notImplemented();
    return;
  }
  result->success(m_activation.markReady());
}

LRESULT HostWindow::handleMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == kRunBoundaryWorkMessage) {
    m_messenger.runPending();
    return 0;
  }
  if (message == shutdownForUpdateMessage()) {
    if (!m_activation.isReady() || !m_windowActivation) return 0;
    m_windowActivation->invokeMethod("shutdownForUpdate");
    return 1;
  }
  if (message == activateMessage()) {
    // Remembered until the application says it listens.
    if (m_activation.activate(m_windowActivation != nullptr)) m_windowActivation->invokeMethod("activate");
    return 1;
  }
  if (message == kEndProgramMessage) {
    m_endDue = true;
    return 0;
  }
  // Signing out, restarting, shutting down, a Restart Manager close: the
  // program never stands in the way, and it gives the desktop back before
  // Windows ends it.
  if (message == WM_QUERYENDSESSION) return TRUE;
  if (message == WM_ENDSESSION) {
    if (wParam != FALSE) endSession();
    return 0;
  }
  if (message == WM_SIZE || message == WM_SHOWWINDOW || message == WM_WINDOWPOSCHANGED)
    m_floatingWindow.sync();
  const ZelkAppView& view = m_application.view();
  if (m_application.started() && view.messageHook != nullptr) {
    intptr_t result = 0;
    if (view.messageHook(view.app, window, message, wParam, lParam, &result) != 0) return result;
  }
  if (message == WM_FONTCHANGE && m_application.started() && view.reloadFonts != nullptr) {
    view.reloadFonts(view.app);
  }
  return Win32Window::handleMessage(window, message, wParam, lParam);
}

void HostWindow::onDestroy() {
  m_networkPower.reset();
  // Execution first, then the system request, as they were taken.
  if (m_powerKeeper) m_powerKeeper->setNeeded(false);
  m_floatingWindow.dispose();
  m_floatingTraffic.reset();
  m_networkSharing.reset();
  m_tunGuard.reset();
  m_udpGuard.disable();
  m_windowActivation.reset();
  stopApplication();
}

void HostWindow::endIfDue() {
  if (!m_endDue) return;
  m_endDue = false;
  if (handle() != nullptr) DestroyWindow(handle());
}

void HostWindow::endSession() {
  const HWND window = handle();
  // Windows ends the process soon after this message returns: what matters
  // at the session's end (the core stopped, sharing stopped, the system
  // proxy given back, the log written) happens before. Meanwhile Windows
  // shows why it waits.
  ShutdownBlockReasonCreate(window, kSessionEndReason);
  auto answered = std::make_shared<bool>(!m_application.started());
  if (!*answered && m_activation.isReady() && m_windowActivation) {
    // The application's ordered shut-down; its answer comes when it ended
    // (or at once when it has none to run).
    m_windowActivation->invokeMethod("shutdown", engine::ChannelValue(std::string("session ended")),
                                     [answered](const engine::MethodReply&) { *answered = true; });
  } else {
    // Not listening yet: still starting, or showing why it could not.
    *answered = true;
  }
  const ULONGLONG deadline = GetTickCount64() + kSessionEndLimitMs;
  std::optional<int> quit;
  while (!*answered && handle() != nullptr && !quit) {
    const ULONGLONG now = GetTickCount64();
    if (now >= deadline) break;
    MsgWaitForMultipleObjectsEx(0, nullptr, static_cast<DWORD>(deadline - now), QS_ALLINPUT,
                                MWMO_INPUTAVAILABLE);
    MSG message;
    while (!*answered && handle() != nullptr && PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
      if (message.message == WM_QUIT) {
        quit = static_cast<int>(message.wParam);
        break;
      }
      TranslateMessage(&message);
      DispatchMessageW(&message);
    }
  }
  if (quit) PostQuitMessage(*quit);
  // Whatever the ordered shut-down reached (it may have hung): the log
  // written, a system proxy still the application's given back.
  const ZelkAppView& view = m_application.view();
  if (m_application.started() && view.runEndActions != nullptr) view.runEndActions(view.app);
  if (handle() == window) ShutdownBlockReasonDestroy(window);
  // Should the process live on, the loop's top ends the program as asked.
  if (m_endDue && handle() != nullptr) PostMessageW(handle(), kEndProgramMessage, 0, 0);
}

void HostWindow::stopApplication() {
  // Nothing of the application's runs once it starts going: its queued work
  // and late replies would call into a freed library.
  m_messenger.closeApplication();
  m_application.unload();
}

}  // namespace zelk::host::win32
