#pragma once

#include <memory>
#include <string>

#include <QPointer>
#include <QString>
#include <QWidget>

#include "engine/app_loader.h"
#include "engine/engine.h"
#include "engine/method_channel.h"
#include "host/floating_traffic_window.h"
#include "host/network_power_channel.h"
#include "host/network_sharing_channel.h"
#include "host/tun_guard_channel.h"
#include "host/window_activation.h"

namespace zelk::host {

// The native services the channels drive; owned by the program, they outlive
// the window (the job ends watched processes only after the event loop).
struct HostServices {
  UdpGuard& udpGuard;
  PowerRequestKeeper& powerKeeper;
  NetworkSharingServices sharing;
};

// The top-level window and the engine inside it: creating it opens the five
// channels, loads the application library and runs its entry point. The
// window stays hidden; showing it is the application's business.
class HostWindow {
 public:
  HostWindow(engine::EngineProject project, HostServices services);
  ~HostWindow();

  // False (with the reason in `error`) when the application cannot start.
  bool create(QString* error);
  // Releases the channels and what they hold, in order; runs when the window
  // is destroyed.
  void onDestroy();

  QWidget* window() const { return m_window.data(); }
  WindowActivation& activation() { return m_activation; }
  FloatingTrafficWindow& floatingWindow() { return m_floatingWindow; }

 private:
  std::unique_ptr<engine::MethodChannel> openChannel(std::string_view name);

  engine::EngineProject m_project;
  HostServices m_services;
  std::unique_ptr<engine::Engine> m_engine;
  engine::AppLoader m_loader;
  QPointer<QWidget> m_window;
  WindowActivation m_activation;
  FloatingTrafficWindow m_floatingWindow;
  std::unique_ptr<engine::MethodChannel> m_floatingTraffic;
  std::unique_ptr<engine::MethodChannel> m_networkPower;
  std::unique_ptr<engine::MethodChannel> m_tunGuard;
  std::unique_ptr<engine::MethodChannel> m_networkSharing;
  std::unique_ptr<engine::MethodChannel> m_windowActivation;
  bool m_destroyed = false;
};

}  // namespace zelk::host
