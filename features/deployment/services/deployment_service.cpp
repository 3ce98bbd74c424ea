/*
 * Keeps the list of servers, runs operations on them over SSH and stores the results. Public calls
 * wrap a coroutine in a guard that admits one operation at a time and closes its connection at the
 * end. Most operations open a connection, inspect the server, bring the record in line with it,
 * apply a new configuration guarded by the inspected digest and store the outcome. Normal changes
 * reach memory after the store accepted them. Failures are stripped of secrets, stored and thrown
 * again. A shared flag tells resumed coroutines whether the service still exists.
 */
#include "features/deployment/services/deployment_service.h"

#include <algorithm>
#include <stdexcept>

#include <QDateTime>
#include <QPointer>
#include <QRegularExpression>

#include <nlohmann/json.hpp>

#include "core/i18n/app_i18n.h"
#include "core/i18n/plural_text.h"
#include "core/text/format_error.h"
#include "features/deployment/models/deployment_errors.h"
#include "features/deployment/models/deployment_ids.h"
#include "features/deployment/models/deployment_stored_list.h"
#include "features/deployment/models/deployment_validation.h"
#include "features/deployment/services/deployment_commands.h"
#include "features/deployment/services/deployment_config.h"
#include "features/deployment/services/deployment_keys.h"
#include "features/deployment/services/deployment_safe_error.h"
#include "features/deployment/services/deployment_sharing_routes.h"
#include "features/deployment/services/deployment_tls_check.h"
#include "features/deployment/ssh/deployment_ssh.h"

namespace zelk {

namespace {

using deployment::DeploymentStateError;
using namespace std::chrono_literals;

// In UTF-16 units, the measure QString uses. The oldest text is dropped first.
constexpr qsizetype kDeploymentLogMax = 16'000;
// For the steps that install packages and Xray; preparing a certificate gets eight minutes instead
// of six. Other commands run with the default time of their options.
constexpr std::chrono::milliseconds kLongStepTimeout = 360s;
constexpr std::chrono::milliseconds kTlsStepTimeout = 480s;

QString pickText(const char* english, const char* chinese) {
  return AppI18n::pickCurrent(QString::fromUtf8(english), QString::fromUtf8(chinese));
}

DeploymentStateError busyError() {
  return DeploymentStateError(
      AppI18n::pickCurrent(QStringLiteral("Deployment service is busy or unavailable"),
                           QStringLiteral("部署服务尚未就绪或正在操作")));
}

DeploymentStateError closedError() {
  return DeploymentStateError(
      AppI18n::pickCurrent(QStringLiteral("Deployment service closed"), QStringLiteral("部署服务已关闭")));
}

DeploymentStateError pendingDeletionError() {
  return DeploymentStateError(AppI18n::pickCurrent(QStringLiteral("Retry the unfinished deletion first"),
                                                   QStringLiteral("请先重试未完成的删除")));
}

// Compares modes by meaning: a record with an empty mode equals one that spells out the mode its
// certificate settings imply. The fallback keeps a record with an unreadable mode editable,
// because saving has to compare it with its replacement.
QString modeNameOf(const DeploymentServer& server) {
  try {
    return QString::fromLatin1(deploymentTlsModeName(server.certificateMode()));
  } catch (const FormatError&) {
    return server.tlsMode;  // unreadable modes compare by their stored text
  }
}

bool tlsSettingsDiffer(const DeploymentServer& a, const DeploymentServer& b) {
  return a.tlsName != b.tlsName || a.tlsCert != b.tlsCert || a.tlsKey != b.tlsKey ||
         a.tlsSource != b.tlsSource || a.tlsCertPem != b.tlsCertPem || a.tlsKeyPem != b.tlsKeyPem ||
         modeNameOf(a) != modeNameOf(b) || a.tlsEmail != b.tlsEmail;
}

// Returns every match because an id can occur twice. Switching a link refuses that case, while
// deletion works with the first one.
std::vector<DeploymentLink> linksWithIdentity(const DeploymentServer& server, const QString& id) {
  std::vector<DeploymentLink> found;
  for (const DeploymentLink& link : server.links) {
    if (link.id() == id) found.push_back(link);
  }
  return found;
}

// The remote snapshot of a document this program has just written.
DeploymentRemoteSnapshot appliedSnapshot(const std::string& text, const DeploymentRemoteSnapshot& inspected) {
  DeploymentRemoteSnapshot applied;
  applied.state = QStringLiteral("active");
  applied.config = text;
  // Not a guard value: this snapshot serves only to restore a record, which does not read the
  // digest, and whether it exists is decided by the state.
  applied.configSha256 = QStringLiteral("missing");
  applied.tlsMode = inspected.tlsMode;
  applied.tlsName = inspected.tlsName;
  applied.certificateFingerprint = inspected.certificateFingerprint;
  return applied;
}

std::pair<QString, QString> parseKeysOf(const QString& output) { return parseDeploymentKeys(output); }

}  // namespace

DeploymentService::DeploymentService(ReadFunction read, WriteFunction write, Options options, QObject* parent)
    : QObject(parent), m_read(std::move(read)), m_write(std::move(write)), m_options(std::move(options)) {}

// The flag is cleared before anything else. Running coroutines hold their own pointer to it, so
// one that resumes during or after the destruction can see that the members are gone.
DeploymentService::~DeploymentService() {
  *m_alive = false;
  dispose();
}

// Returns a copy, which a coroutine can hold across a wait while the list changes. An unknown id
// throws.
DeploymentServer DeploymentService::server(const QString& id) const {
  for (const DeploymentServer& server : m_servers) {
    if (server.id == id) return server;
  }
  throw std::out_of_range("Bad state: No element");
}

void DeploymentService::notify() {
  if (m_disposed) return;
  emit changed();
}

void DeploymentService::notifyServer(const QString& serverId) {
  if (m_disposed) return;
  emit serverChanged(serverId);
}

// The index holds only until the next wait, since a load or another store may change the list
// meanwhile.
std::optional<std::size_t> DeploymentService::indexOf(const QString& serverId) const {
  for (std::size_t i = 0; i < m_servers.size(); ++i) {
    if (m_servers[i].id == serverId) return i;
  }
  return std::nullopt;
}

// Can be called more than once. The object still exists afterwards and its alive flag stays set,
// so code that must also stop after this call checks m_disposed as well.
void DeploymentService::dispose() {
  if (m_disposed) return;
  m_disposed = true;
  // The member is emptied before closing, so that code resumed by the close cannot pick up the
  // closing connection.
  if (auto connection = std::exchange(m_connection, nullptr)) connection->close();
  disconnect(this, &DeploymentService::changed, nullptr, nullptr);
  disconnect(this, &DeploymentService::serverChanged, nullptr, nullptr);
  disconnect(this, &DeploymentService::logAppended, nullptr, nullptr);
}

// Takes the caller's own pointer to the flag, copied before its first wait, because the member may
// no longer exist when the caller resumes.
void DeploymentService::ensureAlive(const Alive& alive) {
  if (!*alive) throw closedError();
}

// ---- store ----------------------------------------------------------------

SharedResult<> DeploymentService::load() { return SharedResult<>::run(loadTask()); }

// Reads into a separate list, so a failed load leaves the servers in memory as they were. The
// stored error then blocks operations until a later load succeeds.
QCoro::Task<> DeploymentService::loadTask() {
  Alive alive = m_alive;
  m_loading = true;
  m_loadError.reset();
  notify();
  std::optional<QString> failure;
  std::vector<DeploymentServer> loaded;
  try {
    SharedResult<std::optional<QString>> reading = m_read();
    const std::optional<QString> text = co_await reading;
    if (!*alive) co_return;
    // No stored text is the normal first start and gives an empty list, not an error.
    if (text) loaded = readStoredDeploymentServers(text->toStdString());
  } catch (...) {
    failure = deploymentErrorTextForm(std::current_exception());
  }
  // Asked again because a read that failed after the destruction arrives here through the handler,
  // past the check above.
  if (!*alive) co_return;
  if (failure) {
    m_loadError = failure;
  } else {
    m_servers = std::move(loaded);
    // Repaired records reach the store with the next change. Their stored
    // pieces are made now, with the parse, so that the first operation's
    // first line does not encode the whole list.
    m_storedCurrent = false;
    encodeStored();
    ++m_listVersion;
    ++m_recordsVersion;
  }
  m_loading = false;
  notify();
}

// Keeps one encoded entry per server at the same index, so a single change can be stored without
// encoding the others. Code that alters a server without its entry must clear m_storedCurrent, or
// the next write would store the old text.
void DeploymentService::encodeStored() {
  if (m_storedCurrent && m_stored.size() == m_servers.size()) return;
  m_stored.clear();
  m_stored.reserve(m_servers.size());
  for (const DeploymentServer& server : m_servers) m_stored.push_back(encodeStoredDeploymentRecord(server));
  m_storedCurrent = true;
}

// Throws when the store refuses, before the callers touch memory, so a refused write leaves
// commit, replace and log with their former state. It also ends a caller whose service was
// destroyed during the write.
QCoro::Task<> DeploymentService::write(std::string text) {
  Alive alive = m_alive;
  SharedResult<> writing = m_write(QString::fromStdString(text));
  co_await writing;
  ensureAlive(alive);
}

// Replaces the whole list, for adding and removing servers. The encoded entries are made from the
// new list and swapped in together with it, so both keep the same order and length.
QCoro::Task<> DeploymentService::commit(std::vector<DeploymentServer> list) {
  std::vector<DeploymentStoredRecord> encoded;
  encoded.reserve(list.size());
  for (const DeploymentServer& server : list) encoded.push_back(encodeStoredDeploymentRecord(server));
  auto writing = write(joinStoredDeploymentRecords(encoded));
  co_await writing;
  m_servers = std::move(list);
  m_stored = std::move(encoded);
  m_storedCurrent = true;
  ++m_listVersion;
  ++m_recordsVersion;
  notify();
}

// Only the replaced record is encoded again and only it changes in memory:
// the list is not copied, and listeners hear of that one server.
QCoro::Task<> DeploymentService::replace(DeploymentServer server) {
  const std::optional<std::size_t> index = indexOf(server.id);
  if (!index) {
    // Nothing to replace: the list is stored again as it is.
    auto committing = commit(m_servers);
    co_await committing;
    co_return;
  }
  encodeStored();
  // A record stored again unchanged (an operation failing as the last one did)
  // keeps its pieces: encoding 100 links again would give the same bytes.
  DeploymentStoredRecord encoded =
      m_servers[*index] == server ? m_stored[*index] : encodeStoredDeploymentRecord(server);
  // Remembered across the write, because the index is good only for the list it was found in. If a
  // load finishes meanwhile and raises the version from 7 to 8, the record is looked up again by
  // its id; if it is gone, memory is left alone.
  const quint64 version = m_listVersion;
  auto writing = write(joinStoredDeploymentRecords(m_stored, *index, &encoded));
  co_await writing;
  // Copied before the record is moved into the list, since the signal below still needs it.
  const QString id = server.id;
  if (version == m_listVersion) {
    m_servers[*index] = std::move(server);
    m_stored[*index] = std::move(encoded);
  } else if (const std::optional<std::size_t> now = indexOf(id)) {
    // The list changed while the store wrote (a load): the record still
    // replaces its own entry, and the pieces are made again when next needed.
    m_servers[*now] = std::move(server);
    m_storedCurrent = false;
  }
  ++m_listVersion;
  ++m_recordsVersion;
  notifyServer(id);
}

// Swallows a refused write so that the caller can go on and report the error of the operation
// itself. The record is passed on as a copy because it is needed again when the write fails.
QCoro::Task<> DeploymentService::storeFailure(DeploymentServer server) {
  Alive alive = m_alive;
  bool written = true;
  try {
    auto storing = replace(server);
    co_await storing;
  } catch (...) {
    written = false;
  }
  if (written || !*alive) co_return;
  // The store refused the failure record: the user still sees what went wrong.
  if (const std::optional<std::size_t> index = indexOf(server.id)) {
    m_servers[*index] = server;
    m_storedCurrent = false;  // memory now differs from the store
    ++m_listVersion;
    ++m_recordsVersion;
  }
  notifyServer(server.id);
}

// A log line changes one record's log and nothing else: only the log's piece
// of the stored text is encoded again, and the record's log grows in place.
QCoro::Task<> DeploymentService::log(QString serverId, QString message) {
  Clock& clock = m_options.clock ? *m_options.clock : Clock::system();
  const auto since = std::chrono::duration_cast<std::chrono::milliseconds>(clock.now().time_since_epoch());
  const QString time =
      QDateTime::fromMSecsSinceEpoch(since.count()).toLocalTime().toString(QStringLiteral("HH:mm:ss"));
  const std::optional<std::size_t> index = indexOf(serverId);
  if (!index) throw std::out_of_range("Bad state: No element");
  QString text = m_servers[*index].log + time + QLatin1Char(' ') + message + QLatin1Char('\n');
  // Cut by length, not by line: a log of 16,030 characters loses its first 30, which may leave a
  // partial line at the top.
  if (text.size() > kDeploymentLogMax) text = text.right(kDeploymentLogMax);
  encodeStored();
  // Works on a copy of the encoded entry. The kept one changes after the write succeeded, so a
  // refused log line leaves both memory and encoding untouched.
  DeploymentStoredRecord encoded = m_stored[*index];
  encoded.log = encodeStoredDeploymentLog(text);
  const quint64 version = m_listVersion;
  auto writing = write(joinStoredDeploymentRecords(m_stored, *index, &encoded));
  co_await writing;
  if (version == m_listVersion) {
    m_servers[*index].log = std::move(text);
    m_stored[*index].log = std::move(encoded.log);
  } else if (const std::optional<std::size_t> now = indexOf(serverId)) {
    m_servers[*now].log = std::move(text);
    m_storedCurrent = false;
  }
  // Only the list version rises here, not the version of the records, so a log line can be told
  // apart from a change in the other fields.
  ++m_listVersion;
  if (!m_disposed) emit logAppended(serverId);
}

// An unknown server leaves an empty record; the text is then still cleared of the extra secrets
// and of secret JSON members.
QString DeploymentService::safeError(const QString& serverId, const std::exception_ptr& error,
                                     const QStringList& extra) const {
  DeploymentServer record;
  for (const DeploymentServer& entry : m_servers) {
    if (entry.id == serverId) record = entry;
  }
  return deploymentSafeError(record, deploymentErrorTextForm(error), extra);
}

// Always ends by throwing. The caller sets the status fields for its kind of operation, and this
// adds the error text and stores the record.
QCoro::Task<> DeploymentService::fail(QString serverId, std::exception_ptr failure, QStringList extra,
                                      DeploymentServerChanges changes) {
  // The extra list carries the secrets from before the operation. Synchronizing may have replaced
  // the keys in the record since then, while the error text can still quote the old ones.
  const QString text = safeError(serverId, failure, extra);
  changes.lastError = text;
  // Reads the record anew, so that log lines and keys stored during the operation are not undone
  // by the failure record.
  auto storing = storeFailure(server(serverId).copyWith(changes));
  co_await storing;
  throw DeploymentStateError(text);
}

// ---- guard and connection -------------------------------------------------

QCoro::Task<> DeploymentService::exclusive(QString serverId, std::function<QCoro::Task<>()> action) {
  // A second call is refused at once, not queued. A failed load blocks work as well: the list in
  // memory does not stand for what is stored, and writing it would replace records that could not
  // be read.
  if (m_busyServerId || m_loading || m_loadError || m_disposed) throw busyError();
  Alive alive = m_alive;
  // Set before the first wait, so that a call made while this one is suspended finds the service
  // taken.
  m_busyServerId = serverId;
  notify();
  // Held back so that the cleanup runs after success and failure alike, and thrown again once the
  // service is free.
  std::exception_ptr failure;
  try {
    auto running = action();
    co_await running;
  } catch (...) {
    failure = std::current_exception();
  }
  if (*alive) {
    // The connection is closed before the busy mark goes, so that the next operation starts with
    // one of its own. After a destruction none of these members may be touched.
    if (auto connection = std::exchange(m_connection, nullptr)) connection->close();
    m_busyServerId.reset();
    notify();
  }
  if (failure) std::rethrow_exception(failure);
}

// Connects with the opener set on the service, else with the one from the options, else over SSH.
// The connection becomes the one that later commands use, and a server without a recorded host key
// has its key stored before this returns.
QCoro::Task<std::shared_ptr<DeploymentConnection>> DeploymentService::open(QString serverId) {
  Alive alive = m_alive;
  const DeploymentServer record = server(serverId);
  std::shared_ptr<DeploymentConnection> connection;
  std::exception_ptr hostKeyChanged;
  try {
    if (m_connectionOpener) {
      auto opening = m_connectionOpener(record);
      connection = co_await opening;
    } else if (m_options.defaultOpener) {
      auto opening = m_options.defaultOpener(record);
      connection = co_await opening;
    } else {
      auto opening = DeploymentSSH::connect(record);
      std::shared_ptr<DeploymentSSH> ssh = co_await opening;
      connection = ssh;
    }
  } catch (const DeploymentHostKeyChangedError& error) {
    // Never trusted silently: the page shows both keys and the user decides.
    if (*alive && !m_disposed) m_hostKeyChanges.insert(serverId, {error.recorded, error.presented});
    hostKeyChanged = std::current_exception();
  }
  if (hostKeyChanged) {
    // Announced after the handler has ended and the change was recorded, so a listener can ask for
    // both keys right away.
    if (*alive && !m_disposed) emit hostKeyChangeFound(serverId);
    std::rethrow_exception(hostKeyChanged);
  }
  // A connection that succeeds makes an earlier report of a changed key outdated.
  if (*alive && !m_disposed) m_hostKeyChanges.remove(serverId);
  if (!*alive || m_disposed) {
    // The service closed while connecting, when the member did not hold this connection yet.
    // Nobody else would close it.
    connection->close();
    throw closedError();
  }
  // From here on the guard and dispose can close the connection, also when a later step throws.
  m_connection = connection;
  const QString observed = connection->fingerprint();
  if (record.fingerprint.isEmpty() && !observed.isEmpty()) {
    // Trusting a key unseen would hide a machine in the middle on the very
    // first connection; the log line lets the user compare it with the server.
    DeploymentServerChanges changes;
    changes.fingerprint = observed;
    // Stored before the log line, so the key is already recorded even if writing the line fails.
    auto storing = replace(server(serverId).copyWith(changes));
    co_await storing;
    ensureAlive(alive);
    auto logging = log(serverId, AppI18n::pickCurrent(QStringLiteral("SSH host key trusted on first use: "),
                                                      QStringLiteral("首次连接，已记录 SSH 主机密钥：")) +
                                     observed);
    co_await logging;
    ensureAlive(alive);
  }
  co_return connection;
}

QCoro::Task<QString> DeploymentService::run(QString command, DeploymentRunOptions options) {
  Alive alive = m_alive;
  // An own share of the pointer keeps the connection alive while the command runs, even if the
  // member is emptied meanwhile. Without an earlier open the call is refused as closed.
  std::shared_ptr<DeploymentConnection> connection = m_connection;
  if (!connection || m_disposed) throw closedError();
  auto running = connection->run(std::move(command), std::move(options));
  QString output = co_await running;
  ensureAlive(alive);
  co_return output;
}

// Needs an open connection. A server without a deployment is no error here: it comes back as a
// snapshot that does not exist, and the callers decide whether that is acceptable.
QCoro::Task<DeploymentRemoteSnapshot> DeploymentService::inspect() {
  DeploymentRunOptions options;
  options.inspection = true;
  auto running = run(DeploymentCommands::inspection(), options);
  const QString output = co_await running;
  co_return DeploymentRemoteSnapshot::parse(output.toStdString());
}

// Makes the record agree with what the inspection found and stores it. Operations that edit a
// configuration call this first, so that they start from the server's links and not from older
// local ones.
QCoro::Task<> DeploymentService::synchronize(QString serverId, DeploymentRemoteSnapshot snapshot,
                                             bool completeIntents) {
  std::size_t leftOut = 0;
  DeploymentServer record = snapshot.restore(server(serverId), &leftOut);
  // An earlier attempt may have applied its configuration and failed afterwards, for example at
  // the firewall step. The server then already lists the link that is still pending here, and it
  // must not appear in both places.
  if (record.pendingLink) {
    const QString pending = record.pendingLink->id();
    std::erase_if(record.links, [&](const DeploymentLink& link) { return link.id() == pending; });
  }
  // A deletion may have reached the server although its end was never recorded. If the link is
  // absent from an active configuration, the intent is fulfilled and dropped. A stopped or missing
  // service is no such proof and leaves it open.
  if (completeIntents && snapshot.state == QLatin1String("active") && !record.pendingDeletionId.isEmpty() &&
      linksWithIdentity(record, record.pendingDeletionId).empty()) {
    record.pendingDeletionId.clear();
    record.deletionStatus.clear();
  }
  auto storing = replace(std::move(record));
  co_await storing;
  // Logged after the record is stored, since the line is appended to the record then in the list.
  // With 1003 accounts the text names 3 left out and 1000 listed.
  if (leftOut > 0) {
    const QString notice = pickCount(
        qint64(leftOut),
        QStringLiteral(
            "This server has {count} more account than the {max} listed here; it stays on the server"),
        QStringLiteral(
            "This server has {count} more accounts than the {max} listed here; they stay on the server"),
        AppI18n::activeLanguage(),
        QStringLiteral("该服务器另有 {count} 个账户超出此处列出的 {max} 个，仍保留在服务器上"));
    auto logging = log(serverId, QString(notice).replace(QStringLiteral("{max}"),
                                                         QString::number(kDeploymentRestoredLinksMax)));
    co_await logging;
  }
}

void DeploymentService::requireNoPendingDeletion(const DeploymentServer& server) const {
  if (!server.pendingDeletionId.isEmpty()) throw pendingDeletionError();
}

// An empty device means that the link does not use sharing, which is allowed. With a device but no
// predicate set, the request is refused.
void DeploymentService::requireNetworkShare(const QString& serverId, const QString& deviceId) const {
  if (deviceId.isEmpty()) return;
  if (m_sharingPredicate && m_sharingPredicate(serverId, deviceId)) return;
  throw DeploymentStateError(AppI18n::pickCurrent(
      QStringLiteral("Enable local network sharing and wait for this tunnel to be online"),
      QStringLiteral("请先开启共享本机网络，并等待该节点通道在线")));
}

// ---- save and remove ------------------------------------------------------

SharedResult<> DeploymentService::save(DeploymentServer server) {
  const QString id = server.id;
  // The lambda only creates the task. Its captures are passed by value into the coroutine, which
  // keeps its own copy for as long as it runs.
  return SharedResult<>::run(exclusive(id, [this, server = std::move(server)] { return saveTask(server); }));
}

// Checks the input before comparing it with the list, then either appends the record or merges it
// into the stored one. The search of the list comes after the last wait of the checks, so it sees
// the current servers.
QCoro::Task<> DeploymentService::saveTask(DeploymentServer record) {
  Alive alive = m_alive;
  validateDeploymentServer(record);
  validateDeploymentTLS(record, true);
  if (record.usesLocalCertificate()) {
    validateLocalDeploymentCertificate(record.tlsCertPem, record.certificateName(), record.tlsKeyPem);
  }
  // Just the success matters here: the key material is read once so that an unusable key is
  // refused at saving instead of at the next connection.
  if (m_options.identities) {
    SharedResult<> checking = m_options.identities(record);
    co_await checking;
  } else {
    SharedResult<DeploymentSSHIdentities> reading = DeploymentSSH::identitiesFor(record);
    co_await reading;
  }
  ensureAlive(alive);

  // Certificate texts without a use are not kept, so switching away from an uploaded certificate
  // also removes its private key from the store.
  if (!record.usesLocalCertificate()) {
    record.tlsCertPem.clear();
    record.tlsKeyPem.clear();
    record.tlsCertFileName.clear();
    record.tlsKeyFileName.clear();
  }
  // Only the credentials of the chosen method are stored; those of the other one are wiped after
  // the checks have passed.
  if (record.authMethod == DeploymentAuthMethod::privateKey) {
    record.password.clear();
  } else {
    record.sshPrivateKey.clear();
    record.sshKeyPassphrase.clear();
  }

  // Two records for one address and SSH port would each rewrite the same remote configuration from
  // their own view of its links.
  for (const DeploymentServer& other : m_servers) {
    if (other.id != record.id && other.host == record.host && other.sshPort == record.sshPort) {
      throw DeploymentStateError(AppI18n::pickCurrent(QStringLiteral("This server already exists"),
                                                      QStringLiteral("该服务器已存在")));
    }
  }

  const auto existing = std::find_if(m_servers.begin(), m_servers.end(),
                                     [&](const DeploymentServer& entry) { return entry.id == record.id; });
  if (existing == m_servers.end()) {
    std::vector<DeploymentServer> list = m_servers;
    list.push_back(record);
    auto committing = commit(std::move(list));
    co_await committing;
    co_return;
  }

  // A copy, because the entry in the list is replaced further down while this is still compared
  // and merged.
  const DeploymentServer old = *existing;
  // The links and keys of the record belong to this machine and this listener. Changing the
  // address or port locally would leave them pointing at something that was never configured.
  if ((old.hasConfiguration() || old.remoteDetected) &&
      (old.host != record.host || old.sshPort != record.sshPort || old.port != record.port ||
       old.sni != record.sni)) {
    throw DeploymentStateError(
        AppI18n::pickCurrent(QStringLiteral("Deployed server address and ports are locked"),
                             QStringLiteral("已部署服务器的地址和端口不可修改")));
  }
  // This covers more than certificateChanged below. A renewed upload under the same name and mode
  // sets this one only: existing TLS links do not block it, the status of a configured server
  // turns to "pending", and the old fingerprint stays until it is replaced.
  const bool tlsChanged = tlsSettingsDiffer(old, record);
  if (tlsChanged && !old.pendingDeletionId.isEmpty()) throw pendingDeletionError();
  const bool certificateChanged =
      old.certificateName() != record.certificateName() || modeNameOf(old) != modeNameOf(record);
  if (certificateChanged) {
    // Links already handed out carry the certificate's name and mode, so these may change only
    // once no TLS link is left.
    for (const DeploymentLink& link : old.configurationLinks()) {
      if (deploymentProtocolTls(link.protocol)) {
        throw DeploymentStateError(
            AppI18n::pickCurrent(QStringLiteral("Certificate mode and name are locked while TLS links exist"),
                                 QStringLiteral("已有 TLS 链接时，证书方式和名称不可修改")));
      }
    }
  }

  // The form supplies what the user edits, and everything that operations produce is taken from
  // the stored record. A form opened before a link was added therefore cannot remove that link.
  DeploymentServer merged = record;
  merged.links = old.links;
  merged.pendingLink = old.pendingLink;
  merged.generationStatus = old.generationStatus;
  merged.pendingDeletionId = old.pendingDeletionId;
  merged.deletionStatus = old.deletionStatus;
  merged.privateKey = old.privateKey;
  merged.publicKey = old.publicKey;
  merged.shortId = old.shortId;
  merged.log = old.log;
  merged.lastError = old.lastError;
  merged.remoteDetected = old.remoteDetected;
  merged.unsupportedInbounds = old.unsupportedInbounds;
  merged.reservedPorts = old.reservedPorts;
  merged.networkShares = old.networkShares;
  // A changed TLS setting is not on the server yet, so a configured server has to be deployed
  // again before it counts as ready.
  merged.status = tlsChanged && old.hasConfiguration() ? QStringLiteral("pending") : old.status;
  // The old fingerprint describes a certificate with another name or mode, and a client pinned to
  // it would refuse the new one.
  merged.tlsFingerprint = certificateChanged ? QString() : old.tlsFingerprint;
  // A new address is a new machine: its key is recorded afresh on first use.
  merged.fingerprint = old.host == record.host && old.sshPort == record.sshPort ? old.fingerprint : QString();
  auto storing = replace(std::move(merged));
  co_await storing;
}

SharedResult<> DeploymentService::remove(QString serverId) {
  return SharedResult<>::run(exclusive(serverId, [this, serverId] { return removeTask(serverId); }));
}

QCoro::Task<> DeploymentService::removeTask(QString serverId) {
  server(serverId);  // an unknown id fails like every other lookup
  // Only the local record goes. No command is sent, so the deployment on the server stays as it
  // is.
  std::vector<DeploymentServer> list = m_servers;
  std::erase_if(list, [&](const DeploymentServer& entry) { return entry.id == serverId; });
  auto committing = commit(std::move(list));
  co_await committing;
}

// Held in memory from a refused connection until the new key is accepted or a later connection
// succeeds.
std::optional<DeploymentHostKeyChange> DeploymentService::hostKeyChange(const QString& serverId) const {
  const auto found = m_hostKeyChanges.constFind(serverId);
  if (found == m_hostKeyChanges.constEnd()) return std::nullopt;
  return *found;
}

SharedResult<> DeploymentService::acceptHostKey(QString serverId, QString presented) {
  return SharedResult<>::run(
      exclusive(serverId, [this, serverId, presented] { return acceptHostKeyTask(serverId, presented); }));
}

// Opens no connection: the user's answer is checked against the change found earlier. If the
// recorded key has been altered since, or another key was presented meanwhile, the answer belongs
// to an old question and is refused.
QCoro::Task<> DeploymentService::acceptHostKeyTask(QString serverId, QString presented) {
  Alive alive = m_alive;
  const DeploymentServer record = server(serverId);
  const std::optional<DeploymentHostKeyChange> change = hostKeyChange(serverId);
  // Only the key the user was shown replaces only the key it was shown beside.
  if (!change || change->presented != presented || record.fingerprint != change->recorded ||
      presented.isEmpty())
    throw DeploymentStateError(
        AppI18n::pickCurrent(QStringLiteral("The SSH host key was not replaced: connect again first"),
                             QStringLiteral("未替换 SSH 主机密钥：请先重新连接")));
  DeploymentServerChanges changes;
  changes.fingerprint = presented;
  auto storing = replace(record.copyWith(changes));
  co_await storing;
  ensureAlive(alive);
  // Forgotten only after the store took the new key, so a refused write leaves the question open
  // for another try.
  m_hostKeyChanges.remove(serverId);
  auto logging = log(serverId, AppI18n::pickCurrent(QStringLiteral("SSH host key replaced by the user: "),
                                                    QStringLiteral("已按用户确认替换 SSH 主机密钥：")) +
                                   change->recorded + QStringLiteral(" → ") + presented);
  co_await logging;
}

// ---- test -----------------------------------------------------------------

SharedResult<> DeploymentService::test(QString serverId) {
  return SharedResult<>::run(exclusive(serverId, [this, serverId] { return testTask(serverId); }));
}

QCoro::Task<> DeploymentService::testTask(QString serverId) {
  Alive alive = m_alive;
  // Collected before the work, because the synchronization below may replace the very keys that an
  // error text could contain.
  const QStringList before = deploymentSecrets(server(serverId));
  // A coroutine cannot wait inside a catch handler, so the error is carried out of it and handled
  // below. The other operations follow the same pattern.
  std::exception_ptr failure;
  try {
    auto opening = open(serverId);
    co_await opening;
    auto preflight = run(DeploymentCommands::preflight());
    const QString system = co_await preflight;
    auto logging = log(serverId, QStringLiteral("SSH OK · ") + system);
    co_await logging;
    auto inspecting = inspect();
    const DeploymentRemoteSnapshot snapshot = co_await inspecting;
    ensureAlive(alive);
    // The check also settles a deletion that already took effect on the server. A missing
    // deployment is accepted here and resets the record to "pending".
    auto syncing = synchronize(serverId, snapshot, true);
    co_await syncing;
    ensureAlive(alive);
    const DeploymentServer record = server(serverId);
    auto summary = log(serverId, QStringLiteral("Xray: ") + snapshot.state + QStringLiteral(" · ") +
                                     QString::number(record.links.size()) + QStringLiteral(" links"));
    co_await summary;
    ensureAlive(alive);
    DeploymentServerChanges cleared;
    // An empty text is a value that replaces the old error, whereas a field left unset in the
    // changes keeps it. It is cleared last, so an error stays visible until the whole check has
    // passed.
    cleared.lastError = QString();
    auto storing = replace(server(serverId).copyWith(cleared));
    co_await storing;
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return;
  // With the service gone there is no record to write to, so the original error goes on unchanged.
  if (!*alive) std::rethrow_exception(failure);
  DeploymentServerChanges changes;
  auto failing = fail(serverId, failure, before, changes);
  co_await failing;
}

// ---- deploy and generate --------------------------------------------------

SharedResult<> DeploymentService::deploy(QString serverId) {
  return SharedResult<>::run(exclusive(serverId, [this, serverId] { return deployTask(serverId); }));
}

QCoro::Task<> DeploymentService::deployTask(QString serverId) {
  server(serverId);
  // Without a configured installer (and its digest) nothing is downloaded and
  // run as root on the user's server.
  const DeploymentInstallerSource source =
      m_options.installer ? m_options.installer() : DeploymentInstallerSource{};
  // Checked before the record is touched, so a missing setting does not mark a working server as
  // failed. Spaces and upper case are tolerated and removed in the same way when the values are
  // used for the install command.
  if (!source.url.trimmed().startsWith(QLatin1String("https://")) ||
      !isLowerHexDigest(source.sha256.trimmed().toLower())) {
    throw DeploymentStateError(
        AppI18n::pickCurrent(QStringLiteral("Set the Xray installer address and checksum first"),
                             QStringLiteral("请先设置 Xray 安装脚本地址和校验值")));
  }
  auto configuring = configure(serverId, true);
  co_await configuring;
}

SharedResult<> DeploymentService::generate(QString serverId, QString name, DeploymentProtocol kind, int port,
                                           QString egressDeviceId, QString egressDeviceName) {
  return SharedResult<>::run(exclusive(serverId, [=, this] {
    return generateTask(serverId, name, kind, port, egressDeviceId, egressDeviceName);
  }));
}

// Stores the new link as pending before contacting the server. A failure in a later step thus
// leaves a link with a fixed id and port, which a retry completes instead of creating a second
// one.
QCoro::Task<> DeploymentService::generateTask(QString serverId, QString name, DeploymentProtocol kind,
                                              int port, QString egressDeviceId, QString egressDeviceName) {
  Alive alive = m_alive;
  const DeploymentServer record = server(serverId);
  requireNoPendingDeletion(record);
  // There is room for one pending link, and a new one would overwrite the link that waits for its
  // retry.
  if (record.pendingLink) {
    throw DeploymentStateError(AppI18n::pickCurrent(QStringLiteral("Retry the unfinished link first"),
                                                    QStringLiteral("请先重试未完成的链接")));
  }
  if (!record.isReady() || name.trimmed().isEmpty()) {
    throw DeploymentStateError(AppI18n::pickCurrent(QStringLiteral("Deploy first and enter a node name"),
                                                    QStringLiteral("请先部署并填写节点名称")));
  }
  if (!record.canUsePort(kind, port, !egressDeviceId.isEmpty())) {
    throw DeploymentStateError(AppI18n::pickCurrent(QStringLiteral("Invalid or occupied node port"),
                                                    QStringLiteral("节点端口无效或已被使用")));
  }
  if (deploymentProtocolTls(kind)) validateDeploymentTLS(record);
  requireNetworkShare(serverId, egressDeviceId);

  DeploymentLink link;
  link.name = name.trimmed();
  link.uuid = deploymentRandomUuid();
  link.protocol = kind;
  link.port = port;
  // Derived from the random id, so that accounts on one listener do not share a user name.
  link.username = QStringLiteral("zelk-") + link.uuid;
  // Only WireGuard works out an address from those in the record; the other kinds store a fixed
  // one.
  link.clientAddress = kind == DeploymentProtocol::wireguard ? deploymentNextWireGuardAddress(record)
                                                             : QStringLiteral("10.66.0.2");
  link.egressDeviceId = egressDeviceId;
  link.egressDeviceName = egressDeviceName;
  link.enabled = true;
  DeploymentServerChanges changes;
  changes.pendingLink = link;
  changes.generationStatus = QStringLiteral("generating");
  auto storing = replace(record.copyWith(changes));
  co_await storing;
  ensureAlive(alive);
  auto configuring = configure(serverId, false);
  co_await configuring;
}

SharedResult<> DeploymentService::retryGeneration(QString serverId) {
  return SharedResult<>::run(exclusive(serverId, [this, serverId] { return retryTask(serverId); }));
}

// Reuses the stored pending link with its id, port and keys. The sharing tunnel has to be online
// again, since it may have closed after the first attempt.
QCoro::Task<> DeploymentService::retryTask(QString serverId) {
  const DeploymentServer record = server(serverId);
  if (!record.canRetryGeneration()) {
    throw DeploymentStateError(AppI18n::pickCurrent(QStringLiteral("No link is waiting for retry"),
                                                    QStringLiteral("没有待重试的链接")));
  }
  requireNetworkShare(serverId, record.pendingLink->egressDeviceId);
  auto configuring = configure(serverId, false);
  co_await configuring;
}

// Frames the actual steps with a start record and a failure record. A deployment reports through
// the server status, a single link through the generation status.
QCoro::Task<> DeploymentService::configure(QString serverId, bool deploy) {
  Alive alive = m_alive;
  const DeploymentServer record = server(serverId);
  requireNoPendingDeletion(record);
  const QStringList before = deploymentSecrets(record);
  std::exception_ptr failure;
  try {
    DeploymentServerChanges start;
    if (deploy) start.status = QStringLiteral("deploying");
    start.generationStatus = deploy ? QString() : QStringLiteral("generating");
    start.lastError = QString();
    // Each run starts with an empty log, so the lines that follow belong to this attempt alone.
    start.log = QString();
    auto storing = replace(record.copyWith(start));
    co_await storing;
    ensureAlive(alive);
    auto steps = configureSteps(serverId, deploy);
    co_await steps;
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return;
  if (!*alive) std::rethrow_exception(failure);
  DeploymentServerChanges changes;
  // A failed link does not change the status of the server, whose other links still work. The
  // pending link is left in place for a retry.
  if (deploy) changes.status = QStringLiteral("failed");
  changes.generationStatus = deploy ? QString() : QStringLiteral("failed");
  auto failing = fail(serverId, failure, before, changes);
  co_await failing;
}

// Does the work for both a deployment and a single link: prepares the server, makes missing keys,
// applies the configuration, opens the ports and stores the rebuilt record. The record is read
// again at each stage, because the steps between store new values in it.
QCoro::Task<> DeploymentService::configureSteps(QString serverId, bool deploy) {
  Alive alive = m_alive;
  {
    const DeploymentServer record = server(serverId);
    // Tested before connecting, so an unusable certificate stops the run while the server is still
    // unchanged.
    if (record.usesLocalCertificate()) {
      validateLocalDeploymentCertificate(record.tlsCertPem, record.certificateName(), record.tlsKeyPem);
    }
  }
  auto connecting = log(serverId, pickText("Connecting SSH", "连接 SSH"));
  co_await connecting;
  ensureAlive(alive);
  auto opening = open(serverId);
  co_await opening;
  auto preflight = run(DeploymentCommands::preflight());
  co_await preflight;

  auto inspecting = inspect();
  DeploymentRemoteSnapshot snapshot = co_await inspecting;
  ensureAlive(alive);
  // Takes over the links and keys already in use on the server. Without this, the key step below
  // could find an empty key and replace a pair that existing clients rely on.
  if (snapshot.exists()) {
    auto syncing = synchronize(serverId, snapshot);
    co_await syncing;
    ensureAlive(alive);
  }
  // A single link can be added only to a running service. A deployment may start from nothing or
  // from a broken configuration.
  if (!deploy) {
    if (!snapshot.exists()) throw DeploymentStateError("Remote deployment was not found");
    if (snapshot.state != QLatin1String("active")) {
      throw DeploymentStateError("The remote Xray service is not active or its configuration is invalid");
    }
  }

  if (deploy) {
    const DeploymentInstallerSource source =
        m_options.installer ? m_options.installer() : DeploymentInstallerSource{};
    auto step1 = log(serverId, pickText("[1/5] Installing dependencies", "[1/5] 安装系统依赖"));
    co_await step1;
    ensureAlive(alive);
    DeploymentRunOptions longStep;
    longStep.timeout = kLongStepTimeout;
    auto dependencies = run(DeploymentCommands::dependencies(), longStep);
    co_await dependencies;
    auto step2 = log(serverId, pickText("[2/5] Installing Xray", "[2/5] 安装 Xray"));
    co_await step2;
    ensureAlive(alive);
    auto installing =
        run(DeploymentCommands::install(source.url.trimmed(), source.sha256.trimmed().toLower()), longStep);
    const QString installed = co_await installing;
    if (!installed.contains(QLatin1String("Xray"))) {
      throw DeploymentStateError(pickText("Xray installation failed", "Xray 安装失败"));
    }
    // If the installation itself left a configuration behind, its digest is needed as the expected
    // one when the new configuration is applied.
    if (!snapshot.exists()) {
      auto again = inspect();
      snapshot = co_await again;
      ensureAlive(alive);
    }
  }

  // Only when synchronizing left no key, as on a first deployment or with no VLESS listener on the
  // server. Replacing an existing pair would cut off the links made with it.
  if (server(serverId).privateKey.isEmpty()) {
    auto step3 = log(serverId, pickText("[3/5] Generating keys", "[3/5] 生成密钥"));
    co_await step3;
    ensureAlive(alive);
    auto generating = run(DeploymentCommands::keys());
    const QString output = co_await generating;
    ensureAlive(alive);
    const auto [privateKey, publicKey] = parseKeysOf(output);
    DeploymentServerChanges keys;
    keys.privateKey = privateKey;
    keys.publicKey = publicKey;
    // Made together with the pair and stored at once, so that a retry after a later failure finds
    // all three values.
    keys.shortId = deploymentShortId();
    auto storing = replace(server(serverId).copyWith(keys));
    co_await storing;
    ensureAlive(alive);
  }

  {
    const DeploymentServer record = server(serverId);
    // The client pair is made once and stored before it is used. A retry finds it filled and keeps
    // it, which matters if the first attempt already put its public key on the server.
    if (record.pendingLink && record.pendingLink->protocol == DeploymentProtocol::wireguard &&
        record.pendingLink->clientPrivateKey.isEmpty()) {
      auto generating = run(DeploymentCommands::keys());
      const QString output = co_await generating;
      ensureAlive(alive);
      const auto [privateKey, publicKey] = parseKeysOf(output);
      DeploymentLink link = *server(serverId).pendingLink;
      link.clientPrivateKey = deploymentWireGuardKey(privateKey);
      link.clientPublicKey = deploymentWireGuardKey(publicKey);
      // A new key pair is a new account, so what an earlier listener supplied for this link no
      // longer applies.
      link.remoteId.clear();
      link.inboundTag.clear();
      link.connection = nlohmann::ordered_json::object();
      link.shareUnavailable = false;
      link.enabled = true;
      DeploymentServerChanges changes;
      changes.pendingLink = link;
      auto storing = replace(server(serverId).copyWith(changes));
      co_await storing;
      ensureAlive(alive);
    }
  }

  {
    const DeploymentServer record = server(serverId);
    const std::vector<DeploymentLink> configuration = record.configurationLinks();
    const bool anyTls =
        std::any_of(configuration.begin(), configuration.end(),
                    [](const DeploymentLink& link) { return deploymentProtocolTls(link.protocol); });
    // Also run for an uploaded certificate without any TLS link, so that the files are on the
    // server before the first such link is made.
    if (record.usesLocalCertificate() || anyTls) {
      validateDeploymentTLS(record);
      const QString mode = modeNameOf(record);
      auto logging = log(
          serverId, pickText("Preparing TLS certificate", "处理 TLS 证书") + QStringLiteral(" · ") + mode);
      co_await logging;
      ensureAlive(alive);
      DeploymentRunOptions tlsStep;
      tlsStep.input = DeploymentCommands::certificateInput(record);
      tlsStep.timeout = kTlsStepTimeout;
      auto certifying = run(DeploymentCommands::certificates(record), tlsStep);
      const QString output = co_await certifying;
      ensureAlive(alive);
      // A self-signed certificate has no authority to vouch for it, so its fingerprint is
      // recorded. It must stand alone on a line with 64 lower-case hex digits; other output around
      // it is ignored.
      if (mode == QLatin1String("selfsigned")) {
        static const QRegularExpression pin(QStringLiteral("^ZELK_TLS_SHA256=([a-f0-9]{64})$"),
                                            QRegularExpression::MultilineOption);
        const QRegularExpressionMatch match = pin.match(output.trimmed());
        if (!match.hasMatch())
          throw DeploymentStateError(pickText("Cannot read TLS certificate fingerprint", "无法读取证书指纹"));
        DeploymentServerChanges changes;
        changes.tlsFingerprint = match.captured(1);
        auto storing = replace(server(serverId).copyWith(changes));
        co_await storing;
        ensureAlive(alive);
      }
    }
  }

  auto step4 = log(serverId, pickText("[4/5] Applying and validating configuration", "[4/5] 写入并校验配置"));
  co_await step4;
  ensureAlive(alive);
  // Read after the key and certificate steps have stored their results, because the text built
  // below depends on them.
  const DeploymentServer record = server(serverId);
  std::string text;
  // Three cases. An existing configuration without a pending link is kept and gets fresh metadata;
  // with one, that link is added to it. Without a configuration, the whole document is built from
  // the record.
  if (snapshot.exists() && !snapshot.config.empty()) {
    if (!record.pendingLink) {
      nlohmann::ordered_json document = decodeDeploymentConfig(snapshot.config);
      // Access by name adds a null when the member is missing, and null counts as empty, so a
      // missing list and an empty one both receive the listeners built from the record.
      if (document["inbounds"].empty()) document["inbounds"] = buildDeploymentDocument(record)["inbounds"];
      writeDeploymentMetadata(document, record, record.links);
      text = document.dump();
    } else {
      const DeploymentLink& link = *record.pendingLink;
      const int port = link.port == 0 ? record.port : link.port;
      // Asked again although the request was checked when it was made: synchronizing may have
      // revealed a listener that the local record did not know.
      if (!record.canUsePort(link.protocol, port, link.usesLocalNetwork(), link.id())) {
        throw DeploymentStateError("The server now uses this port for another listener");
      }
      requireNetworkShare(serverId, link.egressDeviceId);
      text = addDeploymentLinkToConfig(snapshot.config, record, link);
    }
  } else {
    // Changes only this copy. The stored record keeps its pending link until all steps have
    // succeeded.
    DeploymentServerChanges fresh;
    fresh.links = record.configurationLinks();
    fresh.clearPendingLink = true;
    text = buildDeploymentConfig(record.copyWith(fresh));
  }
  DeploymentRunOptions applying;
  applying.input = QString::fromStdString(text);
  // The digest from the inspection goes along, so a configuration changed meanwhile is refused.
  // For a server without one the expected digest is the word "missing".
  auto apply = run(DeploymentCommands::applyExpected(snapshot.configSha256), applying);
  co_await apply;

  auto step5 = log(serverId, pickText("[5/5] Opening node ports", "[5/5] 放行节点端口"));
  co_await step5;
  ensureAlive(alive);
  // Starts with the node port over TCP, then adds what each link needs. Port 0 in a link means the
  // node port.
  std::vector<std::pair<int, bool>> openings{{record.port, true}};  // (port, tcp)
  for (const DeploymentLink& link : record.configurationLinks()) {
    const int port = link.port == 0 ? record.port : link.port;
    if (deploymentProtocolUsesUdp(link.protocol)) openings.emplace_back(port, false);
    if (deploymentProtocolUsesTcp(link.protocol)) openings.emplace_back(port, true);
  }
  std::vector<std::pair<int, bool>> done;
  for (const auto& opening : openings) {
    // Several links can share a port. With the node on 443 and a TCP link on 443 the pair occurs
    // twice but is opened once, while 443 over UDP is a separate opening.
    if (std::find(done.begin(), done.end(), opening) != done.end()) continue;
    done.push_back(opening);
    auto firewall = run(DeploymentCommands::firewall(opening.first, opening.second, !opening.second));
    co_await firewall;
  }
  auto ready = log(serverId, pickText("Ready; allow node ports in your cloud firewall",
                                      "部署完成；请确认云安全组已放行端口"));
  co_await ready;
  ensureAlive(alive);

  // Taken after the last log line, so the record rebuilt from it keeps the full log.
  const DeploymentServer latest = server(serverId);
  DeploymentRemoteSnapshot applied;
  applied.state = QStringLiteral("active");
  applied.config = text;
  applied.configSha256 = QStringLiteral("missing");
  applied.tlsMode = modeNameOf(latest);
  applied.tlsName = latest.certificateName();
  applied.certificateFingerprint = latest.tlsFingerprint;
  // The pending link still has to be in the record at this point: restoring finds it there and
  // takes its name, client key and sharing device for the new account. It may be removed only
  // afterwards.
  DeploymentServer rebuilt = applied.restore(latest);
  rebuilt.status = QStringLiteral("ready");
  rebuilt.lastError.clear();
  rebuilt.generationStatus.clear();
  rebuilt.pendingLink.reset();
  auto storing = replace(std::move(rebuilt));
  co_await storing;
}

// Suggests a port without reserving it. VLESS always gets the node port; other kinds first reuse
// the port of a link of the same kind, if the record allows another account on it.
int DeploymentService::nextPort(const QString& serverId, DeploymentProtocol kind,
                                bool usesLocalNetwork) const {
  const DeploymentServer record = server(serverId);
  if (kind == DeploymentProtocol::vless) return record.port;
  for (const DeploymentLink& link : record.configurationLinks()) {
    if (link.protocol != kind) continue;
    const int port = link.port == 0 ? record.port : link.port;
    if (record.canUsePort(kind, port, usesLocalNetwork)) return port;
  }
  // Searches upward from the node port and then starts again at 1024. With the node on 8443 that
  // means 8443 to 65535, then 1024 to 8442.
  for (int port = record.port; port <= 65535; ++port) {
    if (record.canUsePort(kind, port, usesLocalNetwork)) return port;
  }
  for (int port = 1024; port < record.port; ++port) {
    if (record.canUsePort(kind, port, usesLocalNetwork)) return port;
  }
  throw FormatError(pickText("No unused node port", "没有可用的节点端口").toStdString());
}

// ---- links ------------------------------------------------------------------

SharedResult<> DeploymentService::deleteLink(QString serverId, QString linkId) {
  return SharedResult<>::run(exclusive(serverId, [=, this] { return deleteTask(serverId, linkId); }));
}

QCoro::Task<> DeploymentService::deleteTask(QString serverId, QString linkId) {
  Alive alive = m_alive;
  const DeploymentServer record = server(serverId);
  const std::vector<DeploymentLink> found = linksWithIdentity(record, linkId);
  // A second call with the same id is the retry of an unfinished deletion and is let through;
  // another id has to wait.
  if (!record.pendingDeletionId.isEmpty() && record.pendingDeletionId != linkId) throw pendingDeletionError();
  if (record.pendingLink) {
    throw DeploymentStateError(AppI18n::pickCurrent(QStringLiteral("Retry the unfinished link first"),
                                                    QStringLiteral("请先重试未完成的链接")));
  }
  if (found.empty() || !record.canDeleteLink(found.front())) {
    throw DeploymentStateError(AppI18n::pickCurrent(QStringLiteral("Link not found or cannot be deleted yet"),
                                                    QStringLiteral("链接不存在或暂时无法删除")));
  }
  const QStringList before = deploymentSecrets(record);
  std::exception_ptr failure;
  try {
    DeploymentServerChanges start;
    // The intent is stored before the server is contacted. If the work breaks off, it keeps other
    // changes away until the deletion is retried or a test finds it done.
    start.pendingDeletionId = linkId;
    start.deletionStatus = QStringLiteral("deleting");
    start.lastError = QString();
    start.log = QString();
    auto storing = replace(record.copyWith(start));
    co_await storing;
    ensureAlive(alive);
    // The link is handed over as a copy taken now, since synchronizing may drop it from the record
    // before the removal needs it.
    auto steps = deleteSteps(serverId, linkId, found.front());
    co_await steps;
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return;
  if (!*alive) std::rethrow_exception(failure);
  DeploymentServerChanges changes;
  // The id of the link stays in the record beside this status, which is what makes a retry
  // possible.
  changes.deletionStatus = QStringLiteral("failed");
  auto failing = fail(serverId, failure, before, changes);
  co_await failing;
}

// Removes the link from the configuration just read from the server, not from one rebuilt locally,
// so listeners and accounts unknown to this program are not lost by rewriting the document from
// the record.
QCoro::Task<> DeploymentService::deleteSteps(QString serverId, QString linkId, DeploymentLink link) {
  Alive alive = m_alive;
  auto connecting = log(serverId, pickText("Connecting SSH", "连接 SSH"));
  co_await connecting;
  ensureAlive(alive);
  auto opening = open(serverId);
  co_await opening;
  auto preflight = run(DeploymentCommands::preflight());
  co_await preflight;
  auto removing =
      log(serverId, pickText("Removing link from server configuration", "从服务器配置中删除链接"));
  co_await removing;
  ensureAlive(alive);
  auto inspecting = inspect();
  const DeploymentRemoteSnapshot snapshot = co_await inspecting;
  ensureAlive(alive);
  if (!snapshot.exists()) throw DeploymentStateError("Remote deployment was not found");
  auto syncing = synchronize(serverId, snapshot);
  co_await syncing;
  ensureAlive(alive);
  const std::string text = removeDeploymentLinkFromConfig(snapshot.config, server(serverId), link);
  DeploymentRunOptions applying;
  applying.input = QString::fromStdString(text);
  auto apply = run(DeploymentCommands::applyExpected(snapshot.configSha256), applying);
  co_await apply;
  auto deleted = log(serverId, pickText("Link deleted from server", "已从服务器删除链接"));
  co_await deleted;
  ensureAlive(alive);
  // Rebuilt from the text that was applied, which saves a second inspection. The record is read
  // again, so the log lines written above are kept.
  DeploymentServer rebuilt = appliedSnapshot(text, snapshot).restore(server(serverId));
  // The stored list must not show the link again, even if the rebuilt one still has an entry with
  // its id.
  std::erase_if(rebuilt.links, [&](const DeploymentLink& entry) { return entry.id() == linkId; });
  rebuilt.pendingDeletionId.clear();
  rebuilt.deletionStatus.clear();
  rebuilt.lastError.clear();
  rebuilt.status = QStringLiteral("ready");
  auto storing = replace(std::move(rebuilt));
  co_await storing;
}

SharedResult<> DeploymentService::renameLink(QString serverId, QString linkId, QString name) {
  return SharedResult<>::run(exclusive(serverId, [=, this] { return renameTask(serverId, linkId, name); }));
}

// Names live in the metadata inside the remote configuration, so a rename needs the server.
// Another computer that reads this configuration then shows the new name too.
QCoro::Task<> DeploymentService::renameTask(QString serverId, QString linkId, QString name) {
  Alive alive = m_alive;
  const QString trimmed = name.trimmed();
  if (trimmed.isEmpty() || name.size() > 200)
    throw DeploymentStateError("Enter a link name of up to 200 characters");
  const DeploymentServer record = server(serverId);
  requireNoPendingDeletion(record);
  if (record.pendingLink) throw DeploymentStateError("Retry the unfinished link first");
  const QStringList before = deploymentSecrets(record);
  std::exception_ptr failure;
  try {
    auto opening = open(serverId);
    co_await opening;
    auto preflight = run(DeploymentCommands::preflight());
    co_await preflight;
    auto inspecting = inspect();
    const DeploymentRemoteSnapshot snapshot = co_await inspecting;
    ensureAlive(alive);
    if (!snapshot.exists()) throw DeploymentStateError("Remote deployment was not found");
    auto syncing = synchronize(serverId, snapshot);
    co_await syncing;
    ensureAlive(alive);
    const DeploymentServer synced = server(serverId);
    // The link was known locally, but the synchronization just above may have found it gone.
    if (linksWithIdentity(synced, linkId).empty())
      throw DeploymentStateError("Link no longer exists on the server");
    // Edited in a copy: the stored list takes the new name only after the server accepted it.
    std::vector<DeploymentLink> links = synced.links;
    for (DeploymentLink& link : links) {
      if (link.id() == linkId) link.name = trimmed;
    }
    // Starts from the document as read and rewrites just the metadata, leaving the listeners as
    // they are.
    nlohmann::ordered_json document = decodeDeploymentConfig(snapshot.config);
    writeDeploymentMetadata(document, synced, links);
    DeploymentRunOptions applying;
    applying.input = QString::fromStdString(document.dump());
    // Guarded by the digest read above, so a change made meanwhile from
    // another computer is refused instead of overwritten.
    auto apply = run(DeploymentCommands::applyExpected(snapshot.configSha256, true), applying);
    co_await apply;
    DeploymentServerChanges changes;
    changes.links = links;
    changes.lastError = QString();
    auto storing = replace(server(serverId).copyWith(changes));
    co_await storing;
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return;
  if (!*alive) std::rethrow_exception(failure);
  DeploymentServerChanges changes;
  auto failing = fail(serverId, failure, before, changes);
  co_await failing;
}

SharedResult<> DeploymentService::setSharedLinkEnabled(QString serverId, QString linkId, bool enabled) {
  return SharedResult<>::run(
      exclusive(serverId, [=, this] { return switchTask(serverId, linkId, enabled); }));
}

// Turns a link that goes through a sharing device on or off by rewriting the routes. It works on
// the synchronized record, so the checks below judge the link as the server has it now.
QCoro::Task<> DeploymentService::switchTask(QString serverId, QString linkId, bool enabled) {
  Alive alive = m_alive;
  const QStringList before = deploymentSecrets(server(serverId));
  std::exception_ptr failure;
  try {
    auto opening = open(serverId);
    co_await opening;
    auto inspecting = inspect();
    const DeploymentRemoteSnapshot snapshot = co_await inspecting;
    ensureAlive(alive);
    if (snapshot.state != QLatin1String("active")) throw DeploymentStateError("Node is not running");
    auto syncing = synchronize(serverId, snapshot);
    co_await syncing;
    ensureAlive(alive);
    const DeploymentServer synced = server(serverId);
    requireNoPendingDeletion(synced);
    const std::vector<DeploymentLink> found = linksWithIdentity(synced, linkId);
    if (found.empty()) throw DeploymentStateError("No element");
    // With two links under one id it would be unclear which one to switch, so nothing is changed.
    if (found.size() > 1) throw DeploymentStateError("Too many elements");
    if (found.front().egressDeviceId.isEmpty())
      throw DeploymentStateError("This link does not use network sharing");
    std::vector<DeploymentLink> links = synced.links;
    for (DeploymentLink& link : links) {
      if (link.id() == linkId) link.enabled = enabled;
    }
    nlohmann::ordered_json document = decodeDeploymentConfig(snapshot.config);
    // Routes and metadata both get the whole edited list and go out in one document, so the state
    // a later restore reads agrees with the routes in force.
    synchronizeSharingRoutes(document, links);
    writeDeploymentMetadata(document, synced, links);
    DeploymentRunOptions applying;
    applying.input = QString::fromStdString(document.dump());
    auto apply = run(DeploymentCommands::applyExpected(snapshot.configSha256), applying);
    co_await apply;
    DeploymentServerChanges changes;
    changes.links = links;
    auto storing = replace(server(serverId).copyWith(changes));
    co_await storing;
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return;
  if (!*alive) std::rethrow_exception(failure);
  DeploymentServerChanges changes;
  auto failing = fail(serverId, failure, before, changes);
  co_await failing;
}

SharedResult<DeploymentNetworkShare> DeploymentService::prepareSharing(QString serverId, QString deviceId,
                                                                       QString deviceName,
                                                                       QString shareUuid) {
  return SharedResult<DeploymentNetworkShare>::run(prepareGuarded(serverId, deviceId, deviceName, shareUuid));
}

// The guard accepts only tasks without a result, so the share travels through a common slot that
// the inner task fills.
QCoro::Task<DeploymentNetworkShare> DeploymentService::prepareGuarded(QString serverId, QString deviceId,
                                                                      QString deviceName, QString shareUuid) {
  auto result = std::make_shared<std::optional<DeploymentNetworkShare>>();
  auto running = exclusive(
      serverId, [=, this] { return prepareInto(serverId, deviceId, deviceName, shareUuid, result); });
  co_await running;
  // The slot is filled whenever this line is reached, because the guard throws the inner task's
  // error again.
  co_return DeploymentNetworkShare(**result);
}

QCoro::Task<> DeploymentService::prepareInto(QString serverId, QString deviceId, QString deviceName,
                                             QString shareUuid,
                                             std::shared_ptr<std::optional<DeploymentNetworkShare>> result) {
  auto preparing = prepareTask(serverId, deviceId, deviceName, shareUuid);
  DeploymentNetworkShare entry = co_await preparing;
  *result = entry;
}

QCoro::Task<DeploymentNetworkShare> DeploymentService::prepareTask(QString serverId, QString deviceId,
                                                                   QString deviceName, QString shareUuid) {
  Alive alive = m_alive;
  // The account id of the new share is not in the record yet, so it has to be added by hand to be
  // hidden in an error text.
  QStringList extra = deploymentSecrets(server(serverId));
  extra << shareUuid;
  std::exception_ptr failure;
  DeploymentNetworkShare entry;
  try {
    const DeploymentServer record = server(serverId);
    requireNoPendingDeletion(record);
    if (record.pendingLink) throw DeploymentStateError("Complete the pending link first");
    auto opening = open(serverId);
    co_await opening;
    auto versioning = run(DeploymentCommands::xrayVersion());
    const QString version = co_await versioning;
    // Checked before anything is changed, so an older core is reported to the user instead of
    // being given a configuration it cannot run.
    if (!supportsNetworkSharing(version)) {
      throw DeploymentStateError(
          AppI18n::pickCurrent(
              QStringLiteral("Sharing requires Xray {version} or later. Redeploy to update the core."),
              QStringLiteral("节点共享需要 Xray {version} 或更新版本，请先重新部署更新内核"))
              .replace(QStringLiteral("{version}"), QStringLiteral("26.3.27")));
    }
    auto inspecting = inspect();
    const DeploymentRemoteSnapshot snapshot = co_await inspecting;
    ensureAlive(alive);
    if (snapshot.state != QLatin1String("active"))
      throw DeploymentStateError("Deploy the node before enabling sharing");
    auto syncing = synchronize(serverId, snapshot);
    co_await syncing;
    ensureAlive(alive);
    DeploymentServer current = server(serverId);
    // The new keys are put into this local copy only. The stored record does not know them yet,
    // which is why the private key is added to the texts to hide.
    if (current.privateKey.isEmpty()) {
      auto generating = run(DeploymentCommands::keys());
      const QString output = co_await generating;
      ensureAlive(alive);
      const auto [privateKey, publicKey] = parseKeysOf(output);
      current.privateKey = privateKey;
      current.publicKey = publicKey;
      // The first eight hex digits of a random id with its hyphens removed: "3f2a91c0-5b7e-..."
      // gives "3f2a91c0".
      current.shortId = deploymentRandomUuid().remove(QLatin1Char('-')).left(8);
      extra << privateKey;
    }
    auto [text, share] = prepareNetworkShare(snapshot.config, current, deviceId, deviceName, shareUuid);
    // An unchanged text means that the share already exists. Nothing is applied then, and the
    // firewall step is skipped with it.
    if (text != snapshot.config) {
      DeploymentRunOptions applying;
      applying.input = QString::fromStdString(text);
      auto apply = run(DeploymentCommands::applyExpected(snapshot.configSha256), applying);
      co_await apply;
      auto firewall = run(DeploymentCommands::firewall(share.port, true, false));
      co_await firewall;
    }
    // Run in both cases, so that the stored record takes the shares and keys from the text now in
    // force on the server.
    auto resyncing = synchronize(serverId, appliedSnapshot(text, snapshot));
    co_await resyncing;
    // Handed out last, so the caller receives a share only after the server and the store both
    // have it.
    entry = share;
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return entry;
  if (!*alive) std::rethrow_exception(failure);
  DeploymentServerChanges changes;
  auto failing = fail(serverId, failure, extra, changes);
  co_await failing;
  co_return entry;  // not reached: fail always throws
}

}  // namespace zelk
