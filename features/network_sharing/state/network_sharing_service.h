#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>

#include <QPointer>
#include <QString>
#include <QStringList>
#include <nlohmann/json.hpp>

#include "ui/services/neighbour_services.h"
#include "core/base/clock.h"
#include "core/base/serial_chain.h"
#include "core/base/shared_result.h"
#include "features/network_sharing/models/sharing_record.h"
#include "features/network_sharing/services/sharing_background_service.h"
#include "features/network_sharing/services/sharing_deployments.h"
#include "features/network_sharing/services/sharing_runtime.h"

namespace zelk {

// The secure store as sharing uses it: the stored record and the device id.
struct SharingStorage {
  std::function<SharedResult<std::optional<QString>>()> readRecord;
  std::function<SharedResult<>(const QString& text)> writeRecord;
  std::function<SharedResult<QString>()> readOrCreateDeviceId;
};

// The one state holder of local network sharing: the user's settings in the
// secure store, the servers this computer shares through, and a reconcile pass
// every 8 s that makes what runs match what is wanted (own tunnels in process
// mode, the background service's in service mode).
class NetworkSharingService final : public app::NetworkSharingService {
  Q_OBJECT
 public:
  static constexpr Millis kRefreshInterval{8000};

  NetworkSharingService(SharingDeployments& deployments, std::shared_ptr<SharingRuntime> runtime,
                        std::shared_ptr<SharingBackgroundService> backgroundService, QString deviceName,
                        SharingStorage storage, Clock& clock, QObject* parent = nullptr);
  ~NetworkSharingService() override;

  // Reads the device id and the stored record, asks the background service,
  // then starts the reconcile timer. Run once; never fails (a failure puts the
  // service in the failed state).
  SharedResult<> load();
  // One reconcile pass; returns at once when none is due or one is running.
  SharedResult<> refresh();
  // Stops everything for good; nothing is notified afterwards.
  void dispose();

  bool loading() const override { return m_loading; }
  bool serviceFailed() const override { return m_serviceFailed; }
  bool enabled() const override { return m_enabled; }
  bool busy() const override { return m_busy; }
  bool serviceMode() const override { return m_serviceMode; }
  // The failed state is left only through the service-mode switch, so it is
  // offered then even where the background service is not supported.
  bool serviceSupported() const override { return m_serviceSupported || m_serviceFailed; }
  bool allowLan() const override { return m_allowLan; }
  QString lanNetworks() const override { return m_lanNetworks; }
  std::optional<QString> error() const override { return m_error; }
  QString interfaceName() const override { return m_interfaceName; }
  QString deviceName() const override { return m_deviceName; }
  QString deviceId() const override { return m_deviceId; }
  QList<QString> servers() const override { return m_servers; }

  bool nodeEnabled(const QString& serverId) const override { return m_servers.contains(serverId); }
  app::SharingChannelState stateFor(const QString& serverId) const override;
  std::optional<QString> errorFor(const QString& serverId) const override;
  bool canUse(const QString& serverId, const QString& deviceId) const override;
  int onlineCount() const override;
  bool hasUsableLocalSharingLink() const override;

  SharedResult<> setEnabled(bool enabled) override;
  SharedResult<> setNodeEnabled(const QString& serverId, bool enabled) override;
  SharedResult<> setServiceMode(bool enabled) override;
  SharedResult<> setLanAccess(bool allow, const QString& text) override;
  SharedResult<> shutdown() override;

  // The configure object of the background service.
  nlohmann::ordered_json _serviceSettings() const;
  // The user text of a caught error.
  static QString _message(const std::exception_ptr& error);
  static QString _serviceError();

 private:
  QCoro::Task<> loadTask();
  QCoro::Task<> refreshTask();
  QCoro::Task<> serverStep(QString id, std::uint64_t pass, SharingNetwork network, QStringList allowed);
  QCoro::Task<> setEnabledTask(bool enabled);
  QCoro::Task<> setNodeEnabledTask(QString serverId, bool enabled);
  QCoro::Task<> setServiceModeTask(bool enabled);
  QCoro::Task<> setLanAccessTask();
  QCoro::Task<> shutdownTask();

  void _deploymentChanged();
  SharedResult<> _persist();
  SharedResult<> _stop(const QString& id);
  SharedResult<> _stopAll();
  void _adoptServiceSettings(const nlohmann::ordered_json& reply);
  void _applyServiceStatus(const nlohmann::ordered_json& reply);
  void setSettings(const SharingSettings& settings);
  bool inDeploymentList(const QString& id) const;
  bool passCurrent(std::uint64_t pass) const;
  void installOpener(bool on);
  void notify();

  SharingDeployments& m_deployments;
  std::shared_ptr<SharingRuntime> m_runtime;
  std::shared_ptr<SharingBackgroundService> m_backgroundService;
  Clock& m_clock;
  bool m_serviceMode = false;
  bool m_serviceFailed = false;
  bool m_serviceSupported = true;
  SharingStorage m_storage;
  QString m_deviceName;
  QString m_deviceId;
  bool m_loading = true;
  bool m_enabled = false;
  bool m_busy = false;
  bool m_switchingOn = false;  // setEnabled(true) waits for the runtime
  bool m_allowLan = false;
  QString m_lanNetworks;
  std::optional<QString> m_error;
  QString m_interfaceName;
  QStringList m_servers;
  std::map<QString, std::shared_ptr<SharingTunnel>> m_tunnels;
  std::map<QString, app::SharingChannelState> m_states;
  std::map<QString, QString> m_nodeErrors;
  std::unique_ptr<Timer> m_refreshTimer;
  bool m_disposed = false;
  bool m_shuttingDown = false;
  bool m_refreshing = false;
  std::uint64_t m_generation = 0;
  QString m_networkSignature;
  SerialChain m_persistQueue;
  QMetaObject::Connection m_deploymentListener;
};

}  // namespace zelk
