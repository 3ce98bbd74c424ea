#include "features/connections/services/connections_service.h"

#include <memory>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>

#include <QDir>

#include "features/connections/services/process_path_rule.h"

namespace zelk {

ConnectionsService::ConnectionsService(ConnectionsController controller, ProcessScanner& scanner,
                                       Clock& clock)
    : m_controller(std::move(controller)), m_scanner(scanner), m_clock(clock) {}

ConnectionsService::~ConnectionsService() { *m_alive = false; }

QString ConnectionsService::normalizePath(const QString& path) {
  return ProcessPathRule::key(path.trimmed());
}

QString ConnectionsService::normalizeProcessName(const QString& name) {
  QString normalized = name.trimmed().toLower();
  if (normalized.endsWith(QLatin1String(".exe"))) normalized.chop(4);
  return normalized;
}

bool ConnectionsService::wantsIcon(const QString& trimmedPath) {
  return !trimmedPath.isEmpty() && ProcessPathRule::wantsIcon(trimmedPath);
}

namespace {

bool hasProcessInformation(const std::vector<Connection>& connections) {
  for (const Connection& c : connections) {
    if (c.pid > 0 || !c.processPath.isEmpty() || !c.process.isEmpty()) return true;
  }
  return false;
}

std::runtime_error serviceGone() { return std::runtime_error("The connections service has ended"); }

// A text by the storage it shares: the reader hands all connections of one
// process the same copy of each text, so equal storage means equal text and
// needs no hashing of the characters.
struct SharedText {
  const QChar* data;
  qsizetype size;
  explicit SharedText(const QString& text) : data(text.constData()), size(text.size()) {}
  bool operator==(const SharedText&) const = default;
};

struct ProcessOfConnection {
  SharedText path;
  SharedText name;
  SharedText icon;
  std::int64_t pid;
  bool operator==(const ProcessOfConnection&) const = default;
};

struct SharedTextHash {
  std::size_t operator()(const SharedText& t) const {
    return std::hash<const void*>{}(t.data) ^ (std::hash<qsizetype>{}(t.size) * 31);
  }
  std::size_t operator()(const ProcessOfConnection& p) const {
    std::size_t h = (*this)(p.path);
    h = h * 1000003 ^ (*this)(p.name);
    h = h * 1000003 ^ (*this)(p.icon);
    return h * 1000003 ^ std::hash<std::int64_t>{}(p.pid);
  }
};

}  // namespace

QCoro::Task<ConnectionsSnapshot> ConnectionsService::fetchSnapshot() {
  const std::shared_ptr<bool> alive = m_alive;
  QCoro::Task<QByteArray> reading = m_controller.getConnections();
  const QByteArray answer = co_await reading;
  if (!*alive) throw serviceGone();
  ConnectionsSnapshot snapshot =
      m_reader.read(std::string_view(answer.constData(), std::size_t(answer.size())), m_clock.now());
  if (!hasProcessInformation(snapshot.connections)) co_return snapshot;

  QCoro::Task<> scanning = refreshProcessesIfNeeded();
  co_await scanning;
  if (!*alive) throw serviceGone();
  QCoro::Task<> icons = resolveConnectionIcons(snapshot.connections);
  co_await icons;
  if (!*alive) throw serviceGone();
  enrichAll(snapshot.connections);
  co_return snapshot;
}

QCoro::Task<> ConnectionsService::close(QString id) {
  QCoro::Task<> closing = m_controller.closeConnection(std::move(id));
  co_await closing;
}

QCoro::Task<> ConnectionsService::closeAll() {
  QCoro::Task<> closing = m_controller.closeAllConnections();
  co_await closing;
}

QCoro::Task<> ConnectionsService::refreshProcessesIfNeeded() {
  // Monotonic time: a wall clock set back would stall the scans.
  const Millis now = m_clock.monotonic();
  if (m_lastScan && now - *m_lastScan < kScanInterval) co_return;
  m_lastScan = now;
  ++m_scans;
  const std::shared_ptr<bool> alive = m_alive;
  std::vector<RunningProcess> processes;
  try {
    SharedResult<std::vector<RunningProcess>> scanning = m_scanner.scanRunning();
    processes = co_await scanning;
  } catch (...) {
    co_return;  // the previous maps stay
  }
  if (!*alive) co_return;
  QHash<std::int64_t, RunningProcess> byId;
  QHash<QString, RunningProcess> byPath;
  QHash<QString, RunningProcess> byName;
  for (const RunningProcess& process : processes) {
    if (process.processId > 0) byId.insert(process.processId, process);
    if (!process.executablePath.isEmpty()) byPath.insert(normalizePath(process.executablePath), process);
    const QString name = normalizeProcessName(process.name);
    if (name.isEmpty()) continue;
    const auto stored = byName.constFind(name);
    if (stored == byName.constEnd() || (stored->iconPath.isEmpty() && !process.iconPath.isEmpty())) {
      byName.insert(name, process);
    }
  }
  m_processesById = std::move(byId);
  m_processesByPath = std::move(byPath);
  m_processesByName = std::move(byName);
}

QCoro::Task<> ConnectionsService::resolveConnectionIcons(const std::vector<Connection>& connections) {
  const Millis now = m_clock.monotonic();
  QHash<QString, QString> wanted;  // normalized path to the trimmed path
  QStringList order;
  std::unordered_set<SharedText, SharedTextHash> considered;
  for (const Connection& connection : connections) {
    if (!considered.insert(SharedText(connection.processPath)).second) continue;
    const QString path = connection.processPath.trimmed();
    if (!wantsIcon(path)) continue;
    const QString key = normalizePath(path);
    if (wanted.contains(key) || m_iconCache.find(key) != nullptr) continue;
    const Millis* attempted = m_iconAttempts.find(key);
    if (attempted != nullptr && now - *attempted < kIconRetryInterval) continue;
    wanted.insert(key, path);
    order.append(key);
  }
  if (wanted.isEmpty()) co_return;
  QStringList paths;
  for (const QString& key : order) {
    m_iconAttempts.insert(key, now);
    paths.append(wanted.value(key));
  }
  const std::shared_ptr<bool> alive = m_alive;
  IconMap icons;
  try {
    SharedResult<IconMap> extracting = m_scanner.iconsForExecutables(paths);
    icons = co_await extracting;
  } catch (...) {
    co_return;
  }
  if (!*alive) co_return;
  // The scanner keys its answer by the lower-cased path; match each wanted
  // path to it so that paths which differ only in case keep their own icon.
  for (const QString& key : order) {
    const QString path = wanted.value(key);
    auto found = icons.constFind(path);
    if (found == icons.constEnd()) found = icons.constFind(path.toLower());
    if (found != icons.constEnd()) m_iconCache.insert(key, *found);
  }
}

const RunningProcess* ConnectionsService::findProcess(const Connection& connection) const {
  if (connection.pid > 0) {
    if (const auto it = m_processesById.constFind(connection.pid); it != m_processesById.constEnd())
      return &*it;
  }
  if (!connection.processPath.isEmpty()) {
    const auto it = m_processesByPath.constFind(normalizePath(connection.processPath));
    if (it != m_processesByPath.constEnd()) return &*it;
  }
  const QString name = normalizeProcessName(connection.process);
  if (!name.isEmpty()) {
    if (const auto it = m_processesByName.constFind(name); it != m_processesByName.constEnd()) return &*it;
  }
  return nullptr;
}

std::optional<QString> ConnectionsService::iconForConnection(const Connection& connection,
                                                             const RunningProcess& process) {
  const QString path = connection.processPath.isEmpty() ? process.executablePath : connection.processPath;
  if (const QString* icon = m_iconCache.find(normalizePath(path))) return *icon;
  if (!process.iconPath.isEmpty()) return process.iconPath;
  return std::nullopt;
}

void ConnectionsService::enrichAll(std::vector<Connection>& connections) {
  // In place: a second list of thousands of records would be made afresh
  // every second. Thousands of connections come from a few processes, each
  // looked up once. The keys are the texts a connection holds before it
  // changes, all alive until the loop ends, so no two keys share storage.
  std::unordered_map<ProcessOfConnection, Connection::ProcessChanges, SharedTextHash> done;
  for (Connection& connection : connections) {
    const ProcessOfConnection process{SharedText(connection.processPath), SharedText(connection.process),
                                      SharedText(connection.iconPath), connection.pid};
    if (const auto it = done.find(process); it != done.end()) {
      connection.process = *it->second.process;
      connection.processPath = *it->second.processPath;
      connection.iconPath = *it->second.iconPath;
      continue;
    }
    enrich(connection);
    done.emplace(process,
                 Connection::ProcessChanges{connection.process, connection.processPath, connection.iconPath});
  }
}

void ConnectionsService::enrich(Connection& connection) {
  const RunningProcess* process = findProcess(connection);
  if (process == nullptr) {
    if (connection.processPath.isEmpty()) return;
    const QString* icon = m_iconCache.find(normalizePath(connection.processPath));
    if (icon != nullptr) connection.iconPath = *icon;
    return;
  }
  // The icon is looked up by the path the core gave, before it is filled in.
  std::optional<QString> icon = iconForConnection(connection, *process);
  if (connection.process.isEmpty()) connection.process = process->name;
  if (connection.processPath.isEmpty()) connection.processPath = process->executablePath;
  if (icon) connection.iconPath = std::move(*icon);
}

}  // namespace zelk
