#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <QObject>
#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>
#include <nlohmann/json.hpp>

#include "core/base/clock.h"
#include "core/base/generation.h"
#include "core/base/state.h"
#include "core/mihomo/connection_health_monitor.h"
#include "core/mihomo/mihomo_controller_api.h"
#include "core/mihomo/mihomo_process_runtime.h"
#include "core/mihomo/mihomo_state.h"
#include "core/mihomo/outbound_traffic_estimate.h"
#include "core/mihomo/proxy_egress.h"
#include "core/mihomo/traffic_rate_state.h"
#include "core/mihomo/traffic_stats.h"
#include "core/mihomo/tun_guard_client.h"

namespace zelk {

// The one supervisor of the proxy core: every start, reload, restart and stop
// goes through it, it owns what belongs to a running core (process, host guard,
// traffic stream, health monitor) and publishes the core state and traffic.
class MihomoBridge : public QObject {
  Q_OBJECT

 public:
  struct Dependencies {
    MihomoControllerApi* api = nullptr;
    // The stored kill-switch setting, read anew at every use.
    std::function<bool()> killSwitch;
    CoreLogFn log;
    std::function<QCoro::Task<>()> disableSystemProxy;
    // Absent when the system proxy cannot be verified: counts as a passed check.
    std::function<QCoro::Task<>(bool repair)> verifySystemProxy;
    std::shared_ptr<TunGuardClient> tunGuard;
    WatchProcessFn watchProcess;
    Clock* clock = nullptr;
    MihomoProcessRuntime::Options runtime;
    // The URL of the delay tests of the selected outlet, read at every test
    // (it is a setting).
    std::function<QString()> probeUrl;
  };

  using GroupTestCallback = std::function<QCoro::Task<>(GroupDelays, QString url)>;

  explicit MihomoBridge(Dependencies deps, QObject* parent = nullptr);
  ~MihomoBridge() override;

  QCoro::Task<> start(QString config);
  QCoro::Task<> restart(QString config);
  QCoro::Task<> stop();
  QCoro::Task<> updateConfig(QString config);
  QCoro::Task<> updateProcessRules(QStringList lines);
  QCoro::Task<> selectProxy(QString name);
  QCoro::Task<nlohmann::ordered_json> getProxies();
  QCoro::Task<int> verifySelectedConnection();
  QCoro::Task<> refreshProtection();
  std::optional<QString> executablePath() { return m_runtime->executablePath(); }
  // The document the running core was last started or reloaded with.
  std::optional<QString> runningConfiguration() const { return m_runningConfig; }
  // The port the controller client talks to: the last started document's.
  int controllerPort() const { return m_deps.api->port(); }
  QCoro::Task<> dispose();
  // One health check of the running core, the health monitor's `check`:
  // completes when what runs is what was asked for and traffic leaves through
  // the selected proxy; fails with the reason otherwise.
  QCoro::Task<> checkHealth();

  State<MihomoState>& state() { return m_state; }
  TrafficRateState& traffic() { return m_traffic; }
  MihomoProcessRuntime& runtime() { return *m_runtime; }
  ConnectionHealthMonitor& healthMonitor() { return *m_monitor; }
  bool protectionActive() const { return m_protection; }
  bool trafficStreamActive() const { return m_streamActive; }

  GroupTestCallback onGroupTestResults;

  static constexpr int kReadyAttempts = 48;
  static constexpr Millis kReadyPause{250};

 private:
  QString currentProbeUrl() const { return m_deps.probeUrl ? m_deps.probeUrl() : QString(); }
  // The core version once ready; nothing when `current` turned false meanwhile.
  QCoro::Task<std::optional<QString>> waitUntilReady(QString config, quint64 errorMark,
                                                     std::function<bool()> current);
  QCoro::Task<> syncTunGuard(QString config);
  QCoro::Task<> configurationFailed(std::exception_ptr error, bool fromMonitor = false);
  QCoro::Task<> recoverConnection(std::exception_ptr error, std::function<bool()> current);
  QCoro::Task<> egressVerdict(ProxyEgressTarget target, std::function<bool()> current);
  QCoro::Task<bool> receivedProxyTraffic(ProxyEgressTarget target, std::function<bool()> current);
  QCoro::Task<> stopCore(bool keepGuard);
  void startTrafficStream();
  void stopTrafficStream();
  void resetEgress();
  bool stopping() const { return m_state.value().status == MihomoStatus::disconnecting; }
  void setState(MihomoState next);
  void healthNote(const QString& note);
  QString coreExecutableOrEmpty();

  Dependencies m_deps;
  Clock& m_clock;
  std::unique_ptr<MihomoProcessRuntime> m_runtime;
  std::unique_ptr<ConnectionHealthMonitor> m_monitor;
  ProxyTrafficActivity m_activity;
  OutboundTrafficEstimate m_trafficEstimate;
  State<MihomoState> m_state;
  TrafficRateState m_traffic;
  std::optional<QString> m_runningConfig;
  Generation m_generation;
  std::vector<std::pair<QString, QString>> m_selections;
  bool m_protection = false;
  bool m_streamActive = false;
  std::uint64_t m_streamGeneration = 0;
  std::unique_ptr<TrafficSubscription> m_stream;
  std::optional<Millis> m_verdictAt;
  std::optional<QString> m_verdictChain;
  bool m_verdictFailed = false;
  std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

}  // namespace zelk
