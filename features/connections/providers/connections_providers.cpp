/*
 * Keeps a periodically fetched snapshot of connections and derives from it the list and the counts
 * the page shows. A timer tick starts a fetch coroutine, its result becomes the poller's value,
 * and that change makes the filtered list and the counts recompute. The filter state triggers the
 * list as well, but not the counts. A generation number ties each fetch to the run that started
 * it, so a late result from an earlier run is not shown. The factories at the end hand each holder
 * references to the others, which must outlive it.
 */
#include "features/connections/providers/connections_providers.h"

#include "core/base/shared_result.h"
#include "core/mihomo/mihomo_providers.h"

namespace zelk {

ConnectionList LatestSnapshot::connections() const {
  if (!m_snapshot) return {};
  return ConnectionList(m_snapshot, m_snapshot->connections);
}

namespace {

// A query of spaces alone counts as no search, so the callers return their input as it is.
bool keepsEveryConnection(const ConnectionsFilter& filter) {
  return filter.routeFilter == ConnectionFilter::all && filter.query.trimmed().isEmpty();
}

}  // namespace

std::vector<Connection> filterConnections(const std::vector<Connection>& connections,
                                          const ConnectionsFilter& filter) {
  if (keepsEveryConnection(filter)) return connections;
  const QString search = filter.query.trimmed().toLower();
  std::vector<Connection> kept;
  for (const Connection& c : connections) {
    if (!matches(filter.routeFilter, c)) continue;
    // One matching field is enough to keep a connection. Text fields match on any part, ignoring
    // case, but the pid must match whole: searching "12" finds pid 12, while pid 123 needs another
    // field containing "12".
    if (!search.isEmpty() && !c.host.toLower().contains(search) &&
        !c.destinationIP.toLower().contains(search) && !c.process.toLower().contains(search) &&
        QString::number(c.pid) != search && !c.rulePayload.toLower().contains(search)) {
      continue;
    }
    kept.push_back(c);
  }
  return kept;
}

ConnectionList filterConnectionList(const ConnectionList& connections, const ConnectionsFilter& filter) {
  if (keepsEveryConnection(filter)) return connections;
  return filterConnections(connections.items(), filter);
}

ConnectionCounts countConnections(const std::vector<Connection>& connections) {
  ConnectionCounts counts;
  counts.total = static_cast<int>(connections.size());
  for (const Connection& c : connections) {
    // The tests run in this order and a connection lands in at most one bucket. One that passes
    // none of them still counts in the total, so the three buckets can add up to less.
    if (c.isRejected()) {
      ++counts.rejected;
    } else if (c.isDirect()) {
      ++counts.direct;
    } else if (c.isProxied()) {
      ++counts.proxied;
    }
  }
  return counts;
}

ConnectionsPoller::ConnectionsPoller(Fetch fetch, std::function<bool()> paused, Clock& clock)
    : m_fetch(std::move(fetch)), m_paused(std::move(paused)), m_clock(clock) {}

// Fetches still suspended hold their own copy of this flag and read it when they wake.
ConnectionsPoller::~ConnectionsPoller() { *m_alive = false; }

void ConnectionsPoller::watch() {
  if (!started()) start();
}

void ConnectionsPoller::invalidate() {
  if (!started()) return;
  // Raised before the restart, so that the tick in start is not held back by a fetch of the
  // earlier run.
  ++m_generation;
  start();
}

void ConnectionsPoller::start() {
  set(ConnectionsSnapshot{});
  m_timer = m_clock.createTimer();
  m_timer->start(kInterval, true, [this] { tick(); });
  // Fetches now instead of after the first interval. While paused this does nothing, and the empty
  // snapshot stays until a later tick fetches.
  tick();
}

void ConnectionsPoller::tick() {
  // An empty m_running equals no generation. With a fetch of generation 0 under way, ticks of
  // generation 0 are skipped, but after invalidate the generation is 1 and a second fetch may
  // start beside it.
  if (m_paused() || m_running == m_generation) return;
  SharedResult<>::run(fetch(m_generation));
}

QCoro::Task<> ConnectionsPoller::fetch(std::uint64_t generation) {
  m_running = generation;
  ++m_fetches;
  // Copied into the coroutine's frame, because the poller may be destroyed during the await.
  const std::shared_ptr<bool> alive = m_alive;
  ConnectionsSnapshot snapshot;
  try {
    QCoro::Task<ConnectionsSnapshot> fetching = m_fetch();
    snapshot = co_await fetching;
  } catch (...) {
    snapshot = ConnectionsSnapshot{};  // an unreachable core shows as an empty list
  }
  // Comes before any use of a member, since past the await the poller may be gone.
  if (!*alive) co_return;
  if (generation == m_generation) set(std::move(snapshot));
  // Clears only its own mark. If generation 0 ends while generation 1 is fetching, m_running holds
  // 1 and has to stay, or the next tick would start a second fetch for generation 1.
  if (m_running == generation) m_running.reset();
}

FilteredConnections::FilteredConnections(ConnectionsPoller& poller, ConnectionsFilterState& filter)
    : m_poller(poller), m_filter(filter) {
  connect(&poller, &StateNotifier::changed, this, &FilteredConnections::refresh);
  connect(&filter, &StateNotifier::changed, this, &FilteredConnections::refresh);
  refresh();
}

void FilteredConnections::refresh() {
  set(filterConnectionList(m_poller.value().connections(), m_filter.value()));
}

ConnectionCountsState::ConnectionCountsState(ConnectionsPoller& poller) {
  const auto refresh = [this, &poller] {
    const LatestSnapshot& snapshot = poller.value();
    set(snapshot ? countConnections(snapshot->connections) : ConnectionCounts{});
  };
  connect(&poller, &StateNotifier::changed, this, refresh);
  refresh();
}

void registerConnectionsServices(ServiceContainer& services, Clock& clock) {
  // The clock is captured by reference and used when the service is first made, so it must outlive
  // the container.
  services.registerFactory<ConnectionsService>([&clock](ServiceContainer& c) {
    MihomoControllerApi& api = mihomoControllerApiProvider(c);
    ConnectionsController controller{
        .getConnections = [&api]() -> QCoro::Task<QByteArray> { return api.getConnectionsText(); },
        .closeConnection = [&api](QString id) -> QCoro::Task<> { return api.closeConnection(std::move(id)); },
        .closeAllConnections = [&api]() -> QCoro::Task<> { return api.closeAllConnections(); },
    };
    return std::make_unique<ConnectionsService>(std::move(controller), platformProcessScanner(), clock);
  });
  services.registerFactory<ConnectionsPoller>([&clock](ServiceContainer& c) {
    ConnectionsService& service = connectionsServiceProvider(c);
    ConnectionsPaused& paused = connectionsPausedProvider(c);
    return std::make_unique<ConnectionsPoller>([&service] { return service.fetchSnapshot(); },
                                               [&paused] { return paused.value(); }, clock);
  });
  services.registerFactory<FilteredConnections>([](ServiceContainer& c) {
    return std::make_unique<FilteredConnections>(connectionsPollingProvider(c), connectionsFilterProvider(c));
  });
  services.registerFactory<ConnectionCountsState>([](ServiceContainer& c) {
    return std::make_unique<ConnectionCountsState>(connectionsPollingProvider(c));
  });
}

ConnectionsService& connectionsServiceProvider(ServiceContainer& services) {
  return services.get<ConnectionsService>();
}
ConnectionsPaused& connectionsPausedProvider(ServiceContainer& services) {
  return services.get<ConnectionsPaused>();
}
ConnectionsFilterState& connectionsFilterProvider(ServiceContainer& services) {
  return services.get<ConnectionsFilterState>();
}
ConnectionsPoller& connectionsPollingProvider(ServiceContainer& services) {
  return services.get<ConnectionsPoller>();
}
FilteredConnections& filteredConnectionsProvider(ServiceContainer& services) {
  return services.get<FilteredConnections>();
}
ConnectionCountsState& connectionCountsProvider(ServiceContainer& services) {
  return services.get<ConnectionCountsState>();
}

}  // namespace zelk
