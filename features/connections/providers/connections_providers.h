#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <QString>

#include <qcoro/qcorotask.h>

#include "core/base/clock.h"
#include "core/base/service_container.h"
#include "core/base/state.h"
#include "features/connections/models/connection.h"
#include "features/connections/services/connections_service.h"

namespace zelk {

// The page's filter: the search text exactly as typed and the route.
struct ConnectionsFilter {
  QString query;
  ConnectionFilter routeFilter = ConnectionFilter::all;

  ConnectionsFilter copyWith(std::optional<QString> newQuery,
                             std::optional<ConnectionFilter> newRoute = std::nullopt) const {
    return {newQuery.value_or(query), newRoute.value_or(routeFilter)};
  }
  bool operator==(const ConnectionsFilter&) const = default;
};

struct ConnectionCounts {
  int total = 0;
  int proxied = 0;
  int direct = 0;
  int rejected = 0;
  bool operator==(const ConnectionCounts&) const = default;
};

// The poller's latest snapshot, none while loading. Shared with the lists
// made from it, which hold its connections without copying them.
class LatestSnapshot {
 public:
  LatestSnapshot() = default;
  LatestSnapshot(std::nullopt_t) {}             // NOLINT: none, as for an optional
  LatestSnapshot(ConnectionsSnapshot snapshot)  // NOLINT: a snapshot in hand
      : m_snapshot(std::make_shared<const ConnectionsSnapshot>(std::move(snapshot))) {}

  bool has_value() const { return m_snapshot != nullptr; }
  explicit operator bool() const { return has_value(); }
  const ConnectionsSnapshot& operator*() const { return *m_snapshot; }
  const ConnectionsSnapshot* operator->() const { return m_snapshot.get(); }
  // Its connections, sharing its storage; empty while loading.
  ConnectionList connections() const;

  friend bool operator==(const LatestSnapshot& a, const LatestSnapshot& b) {
    if (a.m_snapshot == b.m_snapshot) return true;
    return a.m_snapshot && b.m_snapshot && *a.m_snapshot == *b.m_snapshot;
  }

 private:
  std::shared_ptr<const ConnectionsSnapshot> m_snapshot;
};

// The connections the table shows, in the snapshot's order.
std::vector<Connection> filterConnections(const std::vector<Connection>& connections,
                                          const ConnectionsFilter& filter);
// As filterConnections over a shared list: without filter the same list,
// shared, not a copy.
ConnectionList filterConnectionList(const ConnectionList& connections, const ConnectionsFilter& filter);
// Counts per route over every connection, whatever the filter.
ConnectionCounts countConnections(const std::vector<Connection>& connections);

class ConnectionsPaused final : public State<bool> {};
class ConnectionsFilterState final : public State<ConnectionsFilter> {};

// Fetches a snapshot every second from its first watcher until it ends; none
// while paused and never two of its own at once. A failed fetch reads as an
// empty snapshot. No value (loading) until it is watched.
class ConnectionsPoller final : public State<LatestSnapshot> {
 public:
  using Fetch = std::function<QCoro::Task<ConnectionsSnapshot>()>;
  static constexpr Millis kInterval{1000};

  ConnectionsPoller(Fetch fetch, std::function<bool()> paused, Clock& clock);
  ~ConnectionsPoller() override;

  // The first call starts polling: an empty snapshot at once, a fetch at once,
  // then one a second.
  void watch();
  // Starts again from an empty snapshot with a fetch at once; a fetch of the
  // earlier run may still finish, but its result is dropped.
  void invalidate();
  bool started() const { return m_timer != nullptr; }
  int fetchesStarted() const { return m_fetches; }

 private:
  void start();
  void tick();
  QCoro::Task<> fetch(std::uint64_t generation);

  Fetch m_fetch;
  std::function<bool()> m_paused;
  Clock& m_clock;
  std::unique_ptr<Timer> m_timer;
  std::uint64_t m_generation = 0;
  std::optional<std::uint64_t> m_running;  // the generation whose fetch runs
  int m_fetches = 0;
  std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

// Derived from the latest snapshot (and the filter), recomputed only when
// those change. Without filter it is the snapshot's own list, shared.
class FilteredConnections final : public State<ConnectionList> {
 public:
  FilteredConnections(ConnectionsPoller& poller, ConnectionsFilterState& filter);
  void refresh();

 private:
  ConnectionsPoller& m_poller;
  ConnectionsFilterState& m_filter;
};

class ConnectionCountsState final : public State<ConnectionCounts> {
 public:
  explicit ConnectionCountsState(ConnectionsPoller& poller);
};

// Registers the service and the six holders of the live connections page.
void registerConnectionsServices(ServiceContainer& services, Clock& clock);

ConnectionsService& connectionsServiceProvider(ServiceContainer& services);
ConnectionsPaused& connectionsPausedProvider(ServiceContainer& services);
ConnectionsFilterState& connectionsFilterProvider(ServiceContainer& services);
ConnectionsPoller& connectionsPollingProvider(ServiceContainer& services);
FilteredConnections& filteredConnectionsProvider(ServiceContainer& services);
ConnectionCountsState& connectionCountsProvider(ServiceContainer& services);

}  // namespace zelk
