#pragma once

#include <memory>
#include <string>
#include <vector>

#include "engine/boundary_messenger.h"
#include "engine/win32/app_library.h"
#include "host/activation_gate.h"
#include "host/floating_traffic_channel.h"
#include "host/network_power_channel.h"
#include "host/network_sharing_channel.h"
#include "host/tun_guard_channel.h"
#include "host/wfp_udp_guard.h"
#include "host/win32/floating_traffic_bubble.h"
#include "host/win32/process_job.h"
#include "host/win32/win32_window.h"
#include "host/win32/windows_channel_services.h"
#include "host/win32/windows_power_backend.h"
#include "host/win32/windows_wfp_api.h"

namespace zelk::host::win32 {

// How the application starts: paths relative to the executable's folder, and
// the program's arguments after its name, UTF-8, in order.
struct EngineProject {
  std::wstring assetFolder = L"data\\app_assets";
  std::wstring icuDataFile = L"data\\icudtl.dat";
  std::wstring applicationLibrary = L"data\\app.so";
  std::vector<std::string> arguments;
  // The host opened a console of its own for a debugger (not its parent's).
  bool createdConsole = false;
};

// The folder of the running executable, without a trailing separator.
std::wstring executableFolder();

// The system behind the channels' services; a null member stands for
// Windows' own. Tests bring stand-ins for what Wine lacks (the filtering
// platform, power requests) and to see when each is released.
struct HostSystem {
  WfpApi* filteringPlatform = nullptr;
  PowerRequestBackend* power = nullptr;
  ClosableProcessJob* processJob = nullptr;
};

// The top-level window with the application inside: creating it starts the
// application, opens the five channels and embeds the application's view. It
// owns every native resource the channels create and releases them in order.
class HostWindow final : public Win32Window {
 public:
  explicit HostWindow(EngineProject project, HostSystem system = {});
  ~HostWindow() override;

  // The names of the channels open now, in the order they were opened.
  std::vector<std::string> openChannels() const;
  // Called by the message loop at its top, between two messages, where no
  // call of the application is on the stack: destroys the window once the
  // application asked to end the program (endProgram), which ends the
  // application and the loop. Anywhere else (inside a modal dialog's loop)
  // the application's frames would return into a library that is gone.
  void endIfDue();

  // How long the session's end waits for the application's ordered shut-down
  // before it has the application do what must happen at any end.
  static constexpr DWORD kSessionEndLimitMs = 15'000;
  const FloatingTrafficBubble& floatingWindow() const { return m_floatingWindow; }

 protected:
  LRESULT handleMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam) override;
  bool onCreate() override;
  void onDestroy() override;

 private:
  void handleWindowActivationCall(const engine::MethodCall& call,
                                  std::unique_ptr<engine::MethodResult> result);
  void stopApplication();
  void endSession();

  EngineProject m_project;
  std::string m_dataFolder;
  // Windows' own services, unless the constructor was given stand-ins.
  ProcessJob m_windowsJob;
  WindowsProcessJob m_windowsJobView{m_windowsJob};
  WindowsWfpApi m_windowsWfpApi;
  WindowsPowerBackend m_windowsPower;
  engine::BoundaryMessenger m_messenger;
  engine::win32::AppLibrary m_application;
  std::unique_ptr<engine::BoundaryMethodChannel> m_windowActivation;
  std::unique_ptr<engine::BoundaryMethodChannel> m_tunGuard;
  std::unique_ptr<engine::BoundaryMethodChannel> m_networkSharing;
  std::unique_ptr<engine::BoundaryMethodChannel> m_floatingTraffic;
  FloatingTrafficBubble m_floatingWindow;
  ClosableProcessJob& m_processJob;
  WfpUdpGuard m_wfpGuard;
  WindowsTunGuard m_udpGuard{m_wfpGuard};
  WindowsSharingSystem m_sharingSystem;
  NetworkSharingServices m_sharing;
  PowerRequestBackend& m_powerBackend;
  std::unique_ptr<host::PowerRequestKeeper> m_powerKeeper;
  std::unique_ptr<engine::BoundaryMethodChannel> m_networkPower;
  ActivationGate m_activation;
  // The application asked to end the program, and its request came round
  // the loop (everything it queued before is done).
  bool m_endDue = false;
};

// Registered once per process: a second start asks the running copy to show
// itself; the maker's installer asks it to shut down for an update.
UINT activateMessage();
UINT shutdownForUpdateMessage();

}  // namespace zelk::host::win32
