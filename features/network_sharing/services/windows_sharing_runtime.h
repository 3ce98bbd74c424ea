#pragma once

#include <functional>
#include <memory>

#include <QProcess>
#include <QString>

#include "core/base/clock.h"
#include "features/network_sharing/services/sharing_documents.h"
#include "features/network_sharing/services/sharing_programs.h"
#include "features/network_sharing/services/sharing_runtime.h"

namespace zelk {

class SharingHealthServer;

// One sharing core process: started with its configuration on standard
// input, handed to the host's job, and watched until it ends.
class SharingCoreProcess final : public QObject {
  Q_OBJECT
 public:
  explicit SharingCoreProcess(QObject* parent = nullptr);
  ~SharingCoreProcess() override;

  bool running() const { return m_process.state() != QProcess::NotRunning; }
  qint64 processId() const { return m_process.processId(); }
  // Completes when the process has ended (at once when it never started).
  SharedResult<> exited() const { return m_exited; }
  QProcess& process() { return m_process; }
  // SIGTERM, then after `grace` SIGKILL; completes when the process is gone.
  SharedResult<> stop(Millis grace, Clock& clock);

 private:
  QProcess m_process;
  SharedResult<> m_exited;
};

// Runs the sharing core for process mode: one process per tunnel with its
// loopback health answer and probe, and one per control channel.
class WindowsSharingRuntime final : public SharingRuntime {
 public:
  // How our sharing core ends when a document would send an account in clear.
  static constexpr int kRefusedDocumentExit = 78;
  static constexpr Millis kStopGrace{3000};
  static constexpr Millis kProbeConnectLimit{3000};
  static constexpr Millis kProbeHeadLimit{5000};
  static constexpr Millis kProbeBodyLimit{4000};
  static constexpr int kProbeBodyMax = 128;
  static constexpr int kControlAttempts = 30;
  static constexpr Millis kControlAttemptLimit{150};
  static constexpr Millis kControlAttemptPause{100};

  // Opens the SSH connection of a control channel: the server, and the
  // loopback port that reaches its SSH port.
  using ControlConnector =
      std::function<QCoro::Task<std::shared_ptr<DeploymentConnection>>(DeploymentServer server, int port)>;

  // Without `resolvers` the documents name the default resolvers.
  WindowsSharingRuntime(SharingHostCall host, Clock& clock, SharingResolverSource resolvers = {},
                        QString executable = {}, ControlConnector connector = {});

  // Gives this computer's own addresses as blocks (sharingLocalAddressBlocks);
  // read with every look at the network, so a new address changes the
  // network's signature and the tunnels restart with it blocked. Without a
  // source no address of this computer is listed.
  using LocalAddressSource = std::function<QStringList()>;
  void setLocalAddressSource(LocalAddressSource source) { m_localAddresses = std::move(source); }

  SharedResult<> enable(bool enabled) override;
  SharedResult<SharingNetwork> network() override;
  SharedResult<std::shared_ptr<SharingTunnel>> start(const DeploymentServer& server,
                                                     const DeploymentNetworkShare& share,
                                                     const SharingNetwork& network,
                                                     const QStringList& lanNetworks) override;
  QCoro::Task<std::shared_ptr<DeploymentConnection>> control(const DeploymentServer& server) override;

  // Starts the sharing core with the configuration; fails when it cannot be
  // started, watched or fed.
  QCoro::Task<std::unique_ptr<SharingCoreProcess>> _spawn(nlohmann::ordered_json configuration);
  static int _availablePort();
  const QString& executable() const { return m_executable; }
  // The executable is a real Xray program the user named, not our core.
  void setXray(bool xray) { m_xray = xray; }

 private:
  SharingResolvers resolvers() const { return m_resolvers ? m_resolvers() : SharingResolvers{}; }

  SharingHostCall m_host;
  Clock& m_clock;
  SharingResolverSource m_resolvers;
  LocalAddressSource m_localAddresses;
  QString m_executable;
  ControlConnector m_connector;
  bool m_xray = false;
  // Our sharing core refused a tunnel's document: every later one would be
  // refused too, since the runtime writes them all alike.
  std::shared_ptr<bool> m_refused = std::make_shared<bool>(false);
};

}  // namespace zelk
