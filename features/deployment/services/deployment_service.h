#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <QHash>
#include <QObject>
#include <QString>

#include <qcoro/qcorotask.h>

#include "core/base/clock.h"
#include "core/base/shared_result.h"
#include "features/deployment/models/deployment_network_share.h"
#include "features/deployment/models/deployment_server.h"
#include "features/deployment/models/deployment_stored_list.h"
#include "features/deployment/services/deployment_remote_snapshot.h"
#include "features/deployment/ssh/deployment_connection.h"

namespace zelk {

class ServiceContainer;

// Settings-box keys of the Xray installer the deployment downloads and the
// SHA-256 it must have. Both are empty until the user sets them; a deployment
// refuses to start without them.
inline constexpr char kXrayInstallerUrlKey[] = "xray_installer_url";
inline constexpr char kXrayInstallerSha256Key[] = "xray_installer_sha256";

struct DeploymentInstallerSource {
  QString url;
  QString sha256;
};

class DeploymentConnection;

// A server that presented another SSH host key than the one recorded.
struct DeploymentHostKeyChange {
  QString recorded;
  QString presented;

  bool operator==(const DeploymentHostKeyChange&) const = default;
};

// What the service uses besides the store; tests put fakes in each.
struct DeploymentServiceOptions {
  using ConnectionOpener =
      std::function<QCoro::Task<std::shared_ptr<DeploymentConnection>>(DeploymentServer server)>;
  ConnectionOpener defaultOpener;                        // DeploymentSSH::connect when empty
  std::function<DeploymentInstallerSource()> installer;  // nothing configured when empty
  // Proves that the record's SSH key can be read before it is stored;
  // DeploymentSSH::identitiesFor when empty.
  std::function<SharedResult<>(const DeploymentServer& server)> identities;
  Clock* clock = nullptr;  // the system clock when null
};

// The one holder of the user's self-hosted servers: the stored list, its
// loading state, and the remote operations, at most one at a time for all
// servers together (a second request is refused, never queued). Every change
// is committed to the secure store before it is published.
class DeploymentService : public QObject {
  Q_OBJECT
 public:
  using ReadFunction = std::function<SharedResult<std::optional<QString>>()>;
  using WriteFunction = std::function<SharedResult<>(const QString& text)>;
  using ConnectionOpener =
      std::function<QCoro::Task<std::shared_ptr<DeploymentConnection>>(DeploymentServer server)>;
  using SharingPredicate = std::function<bool(const QString& serverId, const QString& deviceId)>;

  using Options = DeploymentServiceOptions;

  DeploymentService(ReadFunction read, WriteFunction write, Options options = Options(),
                    QObject* parent = nullptr);
  ~DeploymentService() override;

  const std::vector<DeploymentServer>& servers() const { return m_servers; }
  bool loading() const { return m_loading; }
  const std::optional<QString>& loadError() const { return m_loadError; }
  const std::optional<QString>& busyServerId() const { return m_busyServerId; }
  bool isDisposed() const { return m_disposed; }
  // Grows with every change of the records other than a log line; each change
  // is told (changed or serverChanged) right after it.
  quint64 recordsVersion() const { return m_recordsVersion; }
  // The record with that id; std::out_of_range when there is none.
  DeploymentServer server(const QString& id) const;

  SharedResult<> load();
  SharedResult<> save(DeploymentServer server);
  SharedResult<> remove(QString serverId);
  void dispose();

  // Installed by network sharing while its tunnels are up.
  void setConnectionOpener(ConnectionOpener opener) { m_connectionOpener = std::move(opener); }
  void setSharingPredicate(SharingPredicate predicate) { m_sharingPredicate = std::move(predicate); }
  bool hasSharingPredicate() const { return bool(m_sharingPredicate); }

  // Remote operations; each fails with a deployment::DeploymentStateError whose message
  // is the text to show.
  SharedResult<> test(QString serverId);
  SharedResult<> deploy(QString serverId);
  SharedResult<> generate(QString serverId, QString name, DeploymentProtocol kind, int port,
                          QString egressDeviceId, QString egressDeviceName);
  SharedResult<> retryGeneration(QString serverId);
  SharedResult<> deleteLink(QString serverId, QString linkId);
  SharedResult<> renameLink(QString serverId, QString linkId, QString name);
  SharedResult<> setSharedLinkEnabled(QString serverId, QString linkId, bool enabled);
  SharedResult<DeploymentNetworkShare> prepareSharing(QString serverId, QString deviceId, QString deviceName,
                                                      QString shareUuid);

  // The host key change the last connection to the server met, until the
  // user accepts the new key (or the server shows the recorded key again).
  std::optional<DeploymentHostKeyChange> hostKeyChange(const QString& serverId) const;
  // Records `presented` as the server's host key; only the key of the change
  // met, and only while the record still holds the key that was replaced.
  SharedResult<> acceptHostKey(QString serverId, QString presented);

  // The port a new link of that kind should use; FormatError when none is left.
  int nextPort(const QString& serverId, DeploymentProtocol kind, bool usesLocalNetwork) const;

 signals:
  // The list as a whole, loading, the load error or the running operation
  // changed: listeners read everything again.
  void changed();
  // One record changed in place; the list kept its records and their order.
  void serverChanged(const QString& serverId);
  // One record's log grew by a line, and nothing else of it changed.
  void logAppended(const QString& serverId);
  // A connection to the server met another host key than the recorded one.
  void hostKeyChangeFound(const QString& serverId);

 private:
  using Alive = std::shared_ptr<bool>;

  QCoro::Task<> loadTask();
  QCoro::Task<> saveTask(DeploymentServer server);
  QCoro::Task<> removeTask(QString serverId);
  QCoro::Task<> acceptHostKeyTask(QString serverId, QString presented);
  QCoro::Task<> exclusive(QString serverId, std::function<QCoro::Task<>()> action);
  QCoro::Task<> testTask(QString serverId);
  QCoro::Task<> deployTask(QString serverId);
  QCoro::Task<> generateTask(QString serverId, QString name, DeploymentProtocol kind, int port,
                             QString egressDeviceId, QString egressDeviceName);
  QCoro::Task<> retryTask(QString serverId);
  QCoro::Task<> configure(QString serverId, bool deploy);
  QCoro::Task<> configureSteps(QString serverId, bool deploy);
  QCoro::Task<> deleteTask(QString serverId, QString linkId);
  QCoro::Task<> deleteSteps(QString serverId, QString linkId, DeploymentLink link);
  QCoro::Task<> renameTask(QString serverId, QString linkId, QString name);
  QCoro::Task<> switchTask(QString serverId, QString linkId, bool enabled);
  QCoro::Task<DeploymentNetworkShare> prepareGuarded(QString serverId, QString deviceId, QString deviceName,
                                                     QString shareUuid);
  QCoro::Task<> prepareInto(QString serverId, QString deviceId, QString deviceName, QString shareUuid,
                            std::shared_ptr<std::optional<DeploymentNetworkShare>> result);
  QCoro::Task<DeploymentNetworkShare> prepareTask(QString serverId, QString deviceId, QString deviceName,
                                                  QString shareUuid);

  void notify();
  void notifyServer(const QString& serverId);
  std::optional<std::size_t> indexOf(const QString& serverId) const;
  // Makes m_stored hold the pieces of every record in memory.
  void encodeStored();
  // Writes the list's text; the caller adopts the change only after this.
  QCoro::Task<> write(std::string text);
  QCoro::Task<> log(QString serverId, QString message);
  QCoro::Task<> replace(DeploymentServer server);
  QCoro::Task<> commit(std::vector<DeploymentServer> list);
  // The failure record is kept in memory even when the store cannot take it.
  QCoro::Task<> storeFailure(DeploymentServer server);
  // Records the redacted failure (with the given changes) and throws it as a
  // state error; the record stays in memory when the store refuses it.
  QCoro::Task<> fail(QString serverId, std::exception_ptr failure, QStringList extra,
                     DeploymentServerChanges changes);
  QString safeError(const QString& serverId, const std::exception_ptr& error,
                    const QStringList& extra = {}) const;
  QCoro::Task<std::shared_ptr<DeploymentConnection>> open(QString serverId);
  QCoro::Task<QString> run(QString command, DeploymentRunOptions options = {});
  QCoro::Task<DeploymentRemoteSnapshot> inspect();
  QCoro::Task<> synchronize(QString serverId, DeploymentRemoteSnapshot snapshot,
                            bool completeIntents = false);
  void requireNoPendingDeletion(const DeploymentServer& server) const;
  void requireNetworkShare(const QString& serverId, const QString& deviceId) const;
  // Throws "Deployment service closed" once the service is gone.
  static void ensureAlive(const Alive& alive);

  ReadFunction m_read;
  WriteFunction m_write;
  Options m_options;
  ConnectionOpener m_connectionOpener;
  SharingPredicate m_sharingPredicate;
  std::vector<DeploymentServer> m_servers;
  // The stored text of each record of m_servers, so that a change of one
  // record or a log line re-encodes only that record; m_storedCurrent is false
  // while they may differ from memory (after a load, or a failure kept only in
  // memory). m_listVersion counts changes of m_servers, so that a write can
  // tell whether the list changed under it; m_recordsVersion counts the same
  // changes but log lines.
  std::vector<DeploymentStoredRecord> m_stored;
  bool m_storedCurrent = false;
  quint64 m_listVersion = 0;
  quint64 m_recordsVersion = 0;
  bool m_loading = true;
  std::optional<QString> m_loadError;
  std::optional<QString> m_busyServerId;
  bool m_disposed = false;
  std::shared_ptr<DeploymentConnection> m_connection;
  // Kept in memory only: a restart asks the server again.
  QHash<QString, DeploymentHostKeyChange> m_hostKeyChanges;
  Alive m_alive = std::make_shared<bool>(true);
};

// The application's one service over the secure store; its first load starts
// when it is made.
void registerDeploymentProvider(ServiceContainer& services);
DeploymentService& deploymentProvider(ServiceContainer& services);

}  // namespace zelk
