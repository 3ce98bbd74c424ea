#include "host/host_window.h"

#include "engine/channel_names.h"

namespace zelk::host {

HostWindow::HostWindow(engine::EngineProject project, HostServices services)
    : m_project(std::move(project)), m_services(std::move(services)) {}

HostWindow::~HostWindow() {
  onDestroy();
  delete m_window.data();
  // The engine goes last: application objects may still refer to it until
  // the event loop has ended.
  m_engine.reset();
}

std::unique_ptr<engine::MethodChannel> HostWindow::openChannel(std::string_view name) {
  return std::make_unique<engine::MethodChannel>(m_engine->hostMessenger(), std::string(name));
}

bool HostWindow::create(QString* error) {
  m_window = new QWidget();
  m_window->setObjectName(QStringLiteral("HostWindow"));
  m_window->setWindowTitle(QStringLiteral("Zelk"));
  m_window->setGeometry(10, 10, 1280, 720);

  m_engine = std::make_unique<engine::Engine>(m_project);
  m_engine->setWindow(m_window.data());

  // The five channels, in this order, before the application can call.
  m_floatingTraffic = openChannel(engine::kFloatingTrafficChannel);
  m_floatingWindow.attach(m_window.data(), [this](const char* event) {
    // Sent without waiting; nothing when the channel is already gone.
    if (m_floatingTraffic) m_floatingTraffic->invokeMethod(event);
  });
  m_floatingTraffic->setMethodCallHandler(
      [this](const engine::MethodCall& call, std::unique_ptr<engine::MethodResult> result) {
        handleFloatingTrafficCall(m_floatingWindow, call, std::move(result));
      });
  m_networkPower = openChannel(engine::kNetworkPowerChannel);
  m_networkPower->setMethodCallHandler(
      [this](const engine::MethodCall& call, std::unique_ptr<engine::MethodResult> result) {
        handleNetworkPowerCall(m_services.powerKeeper, call, std::move(result));
      });
  m_tunGuard = openChannel(engine::kTunGuardChannel);
  m_tunGuard->setMethodCallHandler(
      [this](const engine::MethodCall& call, std::unique_ptr<engine::MethodResult> result) {
        handleTunGuardCall(m_services.udpGuard, call, std::move(result));
      });
  m_networkSharing = openChannel(engine::kNetworkSharingChannel);
  m_networkSharing->setMethodCallHandler(
      [this](const engine::MethodCall& call, std::unique_ptr<engine::MethodResult> result) {
        handleNetworkSharingCall(m_services.sharing, call, std::move(result));
      });
  m_windowActivation = openChannel(engine::kWindowActivationChannel);
  m_activation.attach(m_windowActivation.get());

  if (!m_loader.load(m_project.appLibraryPath())) {
    *error = m_loader.errorString();
    return false;
  }
  const int code = m_loader.run(*m_engine);
  if (code != 0) {
    *error = QStringLiteral("the application's entry point failed with code %1").arg(code);
    return false;
  }
  return true;
}

void HostWindow::onDestroy() {
  if (m_destroyed) return;
  m_destroyed = true;
  m_networkPower.reset();
  m_services.powerKeeper.setNeeded(false);
  m_floatingWindow.dispose();
  m_floatingTraffic.reset();
  m_networkSharing.reset();
  m_tunGuard.reset();
  m_services.udpGuard.disable();
  m_activation.attach(nullptr);
  m_windowActivation.reset();
}

}  // namespace zelk::host
