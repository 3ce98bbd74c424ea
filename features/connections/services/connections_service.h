#pragma once

#include <functional>
#include <list>
#include <memory>
#include <optional>

#include <QByteArray>
#include <QHash>
#include <QString>

#include <qcoro/qcorotask.h>

#include "core/base/clock.h"
#include "features/connections/models/connection.h"
#include "features/connections/models/connections_reader.h"
#include "features/process_rules/scanner/process_scanner.h"

namespace zelk {

// What the service uses of the core's controller.
struct ConnectionsController {
  // The connections answer as the core sent it (GET /connections).
  std::function<QCoro::Task<QByteArray>()> getConnections;
  std::function<QCoro::Task<>(QString id)> closeConnection;
  std::function<QCoro::Task<>()> closeAllConnections;
};

// A map that keeps its newest `capacity` entries: reading or writing an entry
// makes it the newest, and the least recently used one goes first.
template <typename V>
class RecentlyUsedMap {
 public:
  explicit RecentlyUsedMap(int capacity) : m_capacity(capacity) {}
  const V* find(const QString& key) {
    const auto it = m_index.constFind(key);
    if (it == m_index.constEnd()) return nullptr;
    m_entries.splice(m_entries.begin(), m_entries, *it);
    return &m_entries.front().second;
  }
  void insert(const QString& key, V value) {
    if (const auto it = m_index.constFind(key); it != m_index.constEnd()) {
      (*it)->second = std::move(value);
      m_entries.splice(m_entries.begin(), m_entries, *it);
      return;
    }
    m_entries.emplace_front(key, std::move(value));
    m_index.insert(key, m_entries.begin());
    while (static_cast<int>(m_entries.size()) > m_capacity) {
      m_index.remove(m_entries.back().first);
      m_entries.pop_back();
    }
  }
  int size() const { return static_cast<int>(m_entries.size()); }

 private:
  using Entries = std::list<std::pair<QString, V>>;
  int m_capacity;
  Entries m_entries;  // newest first
  QHash<QString, typename Entries::iterator> m_index;
};

// The live connections of the core with the owning process and its icon
// filled in where the core left them out.
class ConnectionsService {
 public:
  static constexpr Millis kScanInterval{5000};
  static constexpr Millis kIconRetryInterval{30000};
  // Builds make new executables for the whole run; the caches keep this many.
  static constexpr int kIconCacheCapacity = 1024;

  ConnectionsService(ConnectionsController controller, ProcessScanner& scanner, Clock& clock);
  ~ConnectionsService();
  ConnectionsService(const ConnectionsService&) = delete;
  ConnectionsService& operator=(const ConnectionsService&) = delete;

  // Fails with the controller's error when the core cannot be read.
  QCoro::Task<ConnectionsSnapshot> fetchSnapshot();
  QCoro::Task<> close(QString id);
  QCoro::Task<> closeAll();

  // Windows paths compare without case and separator kind; Linux paths are
  // exact, so only the blanks around them go.
  static QString normalizePath(const QString& path);
  static QString normalizeProcessName(const QString& name);
  // Whether the icon of this (trimmed) path can be asked of the scanner.
  static bool wantsIcon(const QString& trimmedPath);

  int scans() const { return m_scans; }
  int iconCacheSize() const { return m_iconCache.size(); }
  int iconAttemptCount() const { return m_iconAttempts.size(); }

 private:
  QCoro::Task<> refreshProcessesIfNeeded();
  QCoro::Task<> resolveConnectionIcons(const std::vector<Connection>& connections);
  void enrichAll(std::vector<Connection>& connections);
  void enrich(Connection& connection);
  const RunningProcess* findProcess(const Connection& connection) const;
  std::optional<QString> iconForConnection(const Connection& connection, const RunningProcess& process);

  ConnectionsController m_controller;
  ConnectionsReader m_reader;
  ProcessScanner& m_scanner;
  Clock& m_clock;
  QHash<std::int64_t, RunningProcess> m_processesById;
  QHash<QString, RunningProcess> m_processesByPath;
  QHash<QString, RunningProcess> m_processesByName;
  RecentlyUsedMap<QString> m_iconCache{kIconCacheCapacity};
  RecentlyUsedMap<Millis> m_iconAttempts{kIconCacheCapacity};  // monotonic time of the last request
  std::optional<Millis> m_lastScan;
  int m_scans = 0;
  std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

}  // namespace zelk
