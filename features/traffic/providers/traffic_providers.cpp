/*
 * Records the core's connection counters in the usage store and keeps the answers derived from
 * them current. On each timer tick the recorder fetches the connections, hands them to the store
 * with the identities of the present nodes, and bumps the revision if the store reports a change.
 * That bump is what makes the node ranking refresh and the usage queries announce new figures. The
 * registration function at the end wires these parts together through the service container.
 */
#include "features/traffic/providers/traffic_providers.h"

#include <QCryptographicHash>

#include "core/base/shared_result.h"
#include "core/mihomo/mihomo_providers.h"
#include "core/storage/storage_providers.h"
#include "features/nodes/models/node_protocol.h"
#include "platform/reduced_motion.h"

namespace zelk {

TrafficUsageStoreQueries::TrafficUsageStoreQueries(TrafficUsageStore& store, TrafficRevision& revision)
    : m_store(store), m_revision(revision) {
  connect(&revision, &StateNotifier::changed, this, &TrafficUsageQueries::revisionChanged);
}

TrafficTopNodesProvider::TrafficTopNodesProvider(TrafficUsageStore& store, NodeListSource nodes)
    : m_store(store), m_nodes(std::move(nodes)) {
  refresh();
}

void TrafficTopNodesProvider::refresh() { set(withNodeCountries(m_store.topNodes(), m_nodes())); }

// Names are compared trimmed and in lower case, so " Tokyo" matches "tokyo". A country already
// recorded is kept, the last of several nodes with one name wins, and an item without a matching
// node stays without a country.
std::vector<TrafficUsageItem> withNodeCountries(std::vector<TrafficUsageItem> items,
                                                const std::vector<Node>& nodes) {
  QHash<QString, QString> countries;
  for (const Node& node : nodes) countries.insert(node.name.trimmed().toLower(), node.country);
  for (TrafficUsageItem& item : items) {
    if (item.country.isEmpty()) item.country = countries.value(item.name.trimmed().toLower());
  }
  return items;
}

// The link is cut at its first "#" before hashing, so "x#A" and "x#B" share one key. Without a
// link the key is built from protocol, server and port. Usage is recorded under this string, so a
// change to its format would separate new usage from what is already stored.
QString stableNodeUsageKey(const Node& node) {
  const QString link = node.link.trimmed().section(QLatin1Char('#'), 0, 0);
  if (!link.isEmpty()) {
    return QStringLiteral("node:") +
           QString::fromLatin1(QCryptographicHash::hash(link.toUtf8(), QCryptographicHash::Sha256).toHex());
  }
  return QStringLiteral("node:%1:%2:%3")
      .arg(key(node.protocol), node.server.trimmed().toLower(), QString::number(node.port));
}

TrafficNodeIdentities trafficNodeIdentities(const std::vector<Node>& nodes) {
  TrafficNodeIdentities identities;
  for (const Node& node : nodes)
    identities.insert(node.name, {stableNodeUsageKey(node), node.name, node.country});
  return identities;
}

TrafficUsageRecorder::TrafficUsageRecorder(Clock& clock, FetchConnections fetch, NodeListSource nodes,
                                           TrafficUsageStore& store, TrafficRevision& revision)
    : m_clock(clock),
      m_fetch(std::move(fetch)),
      m_nodes(std::move(nodes)),
      m_store(store),
      m_revision(revision),
      m_timer(clock.createTimer()),
      m_day(TrafficUsageStore::dayKey(clock.now())) {
  m_timer->start(kInterval, true, [this] { tick(); });
}

TrafficUsageRecorder::~TrafficUsageRecorder() {
  *m_alive = false;
  // The flag is cleared for a reading still suspended in record(), which stopping the timer does
  // not end.
  m_timer->stop();
}

void TrafficUsageRecorder::tick() {
  // "Today" must not keep showing yesterday's figures until the next
  // recorded change.
  const QString day = TrafficUsageStore::dayKey(m_clock.now());
  // Done before the busy check, so a slow reading cannot delay the change of day.
  if (day != m_day) {
    m_day = day;
    m_revision.bump();
  }
  // A tick that comes while a reading is still running is skipped, so readings never overlap.
  if (m_busy) return;
  SharedResult<>::run(record());
}

QCoro::Task<> TrafficUsageRecorder::record() {
  m_busy = true;
  // This copy keeps the flag readable after the recorder is destroyed; members may be touched
  // after an await only once it has been checked.
  const std::shared_ptr<bool> alive = m_alive;
  try {
    QCoro::Task<nlohmann::ordered_json> fetch = m_fetch();
    nlohmann::ordered_json answer = co_await fetch;
    if (!*alive) co_return;
    // The node list is read after the fetch, so the identities match the nodes known when the
    // answer arrived.
    QCoro::Task<bool> recording = m_store.recordSnapshot(std::move(answer), trafficNodeIdentities(m_nodes()));
    const bool changed = co_await recording;
    if (!*alive) co_return;
    if (changed) m_revision.bump();
  } catch (...) {
    // The core not running, a controller error or a failed write: the next
    // tick simply tries again.
  }
  // Reached after a failure too, otherwise one error would block all later ticks.
  if (*alive) m_busy = false;
}

// The factories hold the clock by reference, so it must outlive the services they create.
void registerTrafficServices(ServiceContainer& services, Clock& clock, TrafficNodeFeedSource nodes) {
  // The traffic page's bar transitions ask the desktop whether to animate.
  services.registerFactory<ReducedMotion>([](ServiceContainer&) {
    auto motion = std::make_unique<ReducedMotion>();
    motion->readPlatform();
    return motion;
  });
  services.registerFactory<TrafficUsageStore>([&clock](ServiceContainer& c) {
    return std::make_unique<TrafficUsageStore>(appStorageProvider(c), clock);
  });
  services.registerFactory<TrafficUsageQueries>([](ServiceContainer& c) {
    return std::make_unique<TrafficUsageStoreQueries>(trafficUsageStoreProvider(c),
                                                      trafficRevisionProvider(c));
  });
  services.registerFactory<TrafficTopNodesProvider>([nodes](ServiceContainer& c) {
    TrafficNodeFeed feed = nodes(c);
    TrafficRevision& revision = trafficRevisionProvider(c);
    auto provider = std::make_unique<TrafficTopNodesProvider>(trafficUsageStoreProvider(c), feed.nodes);
    TrafficTopNodesProvider* raw = provider.get();
    // Passing the provider as context object ends the connection with it, so the raw pointer is
    // not used after its destruction.
    QObject::connect(&revision, &StateNotifier::changed, raw, [raw] { raw->refresh(); });
    if (feed.changed != nullptr)
      QObject::connect(feed.changed, &StateNotifier::changed, raw, [raw] { raw->refresh(); });
    return provider;
  });
  services.registerFactory<app::TrafficRecorder>([&clock, nodes](ServiceContainer& c) {
    MihomoControllerApi& api = mihomoControllerApiProvider(c);
    TrafficNodeFeed feed = nodes(c);
    return std::make_unique<TrafficUsageRecorder>(
        clock, [&api]() -> QCoro::Task<nlohmann::ordered_json> { return api.getConnections(); },
        std::move(feed.nodes), trafficUsageStoreProvider(c), trafficRevisionProvider(c));
  });
}

TrafficUsageStore& trafficUsageStoreProvider(ServiceContainer& services) {
  return services.get<TrafficUsageStore>();
}
TrafficRevision& trafficRevisionProvider(ServiceContainer& services) {
  return services.get<TrafficRevision>();
}
TrafficTopNodesProvider& trafficTopNodesProvider(ServiceContainer& services) {
  return services.get<TrafficTopNodesProvider>();
}

}  // namespace zelk
