#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QString>

#include "core/base/clock.h"
#include "core/base/shared_result.h"
#include "core/mihomo/mihomo_state.h"

// What the application's frame (start-up, shut-down, shell, sidebar, tray
// handling) needs of the features around it, each as the smallest interface
// the frame calls. Every feature puts its real service in the container under
// the interface it serves; until then app/placeholders stands in.
namespace zelk::app {

using MihomoStatus = zelk::MihomoStatus;

// The one supervisor of the proxy core.
class CoreSupervisor : public QObject {
  Q_OBJECT
 public:
  using QObject::QObject;
  virtual MihomoStatus status() const = 0;
  virtual SharedResult<> stop() = 0;
 signals:
  void stateChanged();
};

// The read-only view of the current connection that the sidebar card shows.
struct StatusCardVm {
  MihomoStatus status = MihomoStatus::disconnected;
  std::optional<WallTime> connectedSince;
  QString exitName;
  QString country;  // two-letter code, may be empty
  bool groupOutlet = false;
  // Why the connection failed or is failing, in the UI language; empty when
  // nothing is wrong.
  QString reason;

  bool operator==(const StatusCardVm&) const = default;
};

class StatusCardVmSource : public QObject {
  Q_OBJECT
 public:
  using QObject::QObject;
  virtual StatusCardVm value() const = 0;
 signals:
  void changed();
};

// The current time, every second.
class ConnectionTicker : public QObject {
  Q_OBJECT
 public:
  using QObject::QObject;
  virtual WallTime now() const = 0;
 signals:
  void ticked();
};

// One entry of the node, group or policy list, as far as the tray's
// selections need it.
struct OutletEntry {
  std::int64_t id = 0;
  QString name;
};

// A list that loads once and then follows its owner's changes.
class OutletListState : public QObject {
  Q_OBJECT
 public:
  using QObject::QObject;
  virtual bool hasLoaded() const = 0;
  virtual int count() const = 0;
  // The full list once it has loaded.
  virtual SharedResult<QList<OutletEntry>> loaded() = 0;
 signals:
  void changed();
};

class NodesState : public OutletListState {
  Q_OBJECT
 public:
  using OutletListState::OutletListState;
};
class NodeGroupsState : public OutletListState {
  Q_OBJECT
 public:
  using OutletListState::OutletListState;
};
class SubscriptionsState : public OutletListState {
  Q_OBJECT
 public:
  using OutletListState::OutletListState;
};
class PolicyListState : public OutletListState {
  Q_OBJECT
 public:
  using OutletListState::OutletListState;
};

// Every connect, disconnect and outlet choice goes through this one controller.
class DesktopConnectionController : public QObject {
  Q_OBJECT
 public:
  using QObject::QObject;
  virtual SharedResult<> connect() = 0;
  virtual SharedResult<> disconnect() = 0;
  virtual SharedResult<> selectNode(const OutletEntry& node) = 0;
  virtual SharedResult<> selectNodeGroup(const OutletEntry& group) = 0;
  virtual SharedResult<> selectPolicy(const OutletEntry& policy) = 0;
  virtual SharedResult<> setSystemProxyEnabled(bool enabled) = 0;
  // Stores "kill_switch" first, then arms or releases the protection.
  virtual SharedResult<> setKillSwitchEnabled(bool enabled) = 0;
};

// Decides once per start whether to connect, from the stored intent and the flags.
class AutomaticConnection : public QObject {
  Q_OBJECT
 public:
  using QObject::QObject;
  virtual SharedResult<> resumeConnectionAfterFirstFrame(bool connectAfterElevation,
                                                         bool resumeLegacyConnection, bool updated) = 0;
};

// The persisted connection intent across restarts and installer updates.
class ConnectionResumeStore : public QObject {
  Q_OBJECT
 public:
  using QObject::QObject;
  virtual SharedResult<> preserveForInstallerShutdown(bool connected) = 0;
  // Completes when every write queued so far has landed; never fails.
  virtual SharedResult<> idle() = 0;
  virtual SharedResult<> recordConnection(bool connected) = 0;
  virtual SharedResult<> prepareUpdate(bool connected, const QString& targetVersion) = 0;
  virtual SharedResult<> cancelUpdate() = 0;
  // true: reconnect; false: stay disconnected; none: no decision.
  virtual SharedResult<std::optional<bool>> takeUpdateResume(bool resumeLegacyConnection, bool updated) = 0;
  // The same as idle(): the end of the write chain as it is now.
  virtual SharedResult<> pendingWrites() = 0;
};

// The state of one server's sharing tunnel as the user sees it.
enum class SharingChannelState { off, connecting, online, offline };

// Local network sharing: remote devices leave through this computer's
// physical network by way of the user's own servers. Every change of what it
// publishes ends with changed(); views rebuild from the readers.
class NetworkSharingService : public QObject {
  Q_OBJECT
 public:
  using QObject::QObject;

  // The stored settings have not been read yet.
  virtual bool loading() const = 0;
  // The load failed: only setServiceMode is accepted until it succeeds.
  virtual bool serviceFailed() const = 0;
  virtual bool enabled() const = 0;
  // A settings operation is running.
  virtual bool busy() const = 0;
  // The background service runs the tunnels instead of this program.
  virtual bool serviceMode() const = 0;
  // Whether the background-service switch is offered at all.
  virtual bool serviceSupported() const = 0;
  virtual bool allowLan() const = 0;
  // The allowed subnets as the user typed them (trimmed).
  virtual QString lanNetworks() const = 0;
  // The service-wide error, or none.
  virtual std::optional<QString> error() const = 0;
  // The physical adapter in use, empty when none.
  virtual QString interfaceName() const = 0;
  // This computer's host name, as sent to the servers.
  virtual QString deviceName() const = 0;
  // This computer's stable device id, empty until loaded.
  virtual QString deviceId() const = 0;
  // The ids of the servers shared through, in the order they were switched on.
  virtual QList<QString> servers() const = 0;

  virtual bool nodeEnabled(const QString& serverId) const = 0;
  virtual SharingChannelState stateFor(const QString& serverId) const = 0;
  virtual std::optional<QString> errorFor(const QString& serverId) const = 0;
  // Whether a link of the server may leave through the given device now.
  virtual bool canUse(const QString& serverId, const QString& deviceId) const = 0;
  // Servers whose tunnel is online and usable.
  virtual int onlineCount() const = 0;
  // Some enabled link of a deployed server leaves through this computer.
  virtual bool hasUsableLocalSharingLink() const = 0;

  // The settings operations fail with an error whose message is the user text.
  virtual SharedResult<> setEnabled(bool enabled) = 0;
  virtual SharedResult<> setNodeEnabled(const QString& serverId, bool enabled) = 0;
  virtual SharedResult<> setServiceMode(bool enabled) = 0;
  virtual SharedResult<> setLanAccess(bool allow, const QString& text) = 0;
  // Stops sharing for the rest of the run; the stored settings stay.
  virtual SharedResult<> shutdown() = 0;
 signals:
  void changed();
};

class TrayService : public QObject {
  Q_OBJECT
 public:
  using QObject::QObject;
  using ClickHandler = std::function<void(const QString& key)>;
  virtual void setClickHandler(ClickHandler handler) = 0;
  virtual SharedResult<> init() = 0;
  // True once the icon and menu are in place; closing may then hide to the tray.
  virtual bool isReady() const = 0;
  virtual SharedResult<> refresh() = 0;
  virtual SharedResult<> dispose() = 0;
};

// Obtaining it makes the tray follow the state it shows.
class TrayAutoRefresh : public QObject {
  Q_OBJECT
 public:
  using QObject::QObject;
};

class FloatingWindowController : public QObject {
  Q_OBJECT
 public:
  using QObject::QObject;
  virtual void shutdown() = 0;
};

// Obtaining it starts recording daily usage for the rest of the run.
class TrafficRecorder : public QObject {
  Q_OBJECT
 public:
  using QObject::QObject;
};

// Keeps the system awake while the core or network sharing needs it;
// obtaining it starts the watching. The base keeps nothing awake.
class NetworkPowerHolder : public QObject {
  Q_OBJECT
 public:
  using QObject::QObject;
};

// The free-subscription catalog; the root view keeps it alive for the run.
class FreeSubscriptionCatalogService : public QObject {
  Q_OBJECT
 public:
  using QObject::QObject;
};

// Leaving the routing-policy page first asks whether unsaved edits may go.
class PolicyEditorActions : public QObject {
  Q_OBJECT
 public:
  using QObject::QObject;
  virtual SharedResult<bool> confirmDiscard() = 0;
};

// The subscription import dialog.
class SubscriptionImportDialogs : public QObject {
  Q_OBJECT
 public:
  using QObject::QObject;
  virtual void showImportSubscriptionDialog(QObject* context, bool initialFree, bool fromEmptySidebar) = 0;
};

}  // namespace zelk::app
