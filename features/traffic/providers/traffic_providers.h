#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include <QString>

#include <qcoro/qcorotask.h>
#include <nlohmann/json.hpp>

#include "ui/services/neighbour_services.h"
#include "core/base/clock.h"
#include "core/base/service_container.h"
#include "core/base/state.h"
#include "features/nodes/models/node.h"
#include "features/traffic/services/traffic_usage_store.h"

namespace zelk {

// Moves on every recorded change, ranking reset, "Refresh" and local day
// change; the usage answers are derived again on each move.
class TrafficRevision final : public State<std::uint64_t> {
 public:
  void bump() { set(value() + 1); }
};

// The dashboard's view of the usage store: its answers and the revision.
class TrafficUsageStoreQueries final : public TrafficUsageQueries {
 public:
  TrafficUsageStoreQueries(TrafficUsageStore& store, TrafficRevision& revision);
  TrafficSummary summary() const override { return m_store.summary(); }
  TrafficTimeline timeline() const override { return m_store.timeline(); }
  std::uint64_t revision() const override { return m_revision.value(); }

 private:
  TrafficUsageStore& m_store;
  TrafficRevision& m_revision;
};

using NodeListSource = std::function<std::vector<Node>()>;

// The month's node ranking with each item's country filled from the node list
// when the record has none.
class TrafficTopNodesProvider final : public State<std::vector<TrafficUsageItem>> {
 public:
  TrafficTopNodesProvider(TrafficUsageStore& store, NodeListSource nodes);
  void refresh();

 private:
  TrafficUsageStore& m_store;
  NodeListSource m_nodes;
};

std::vector<TrafficUsageItem> withNodeCountries(std::vector<TrafficUsageItem> items,
                                                const std::vector<Node>& nodes);

// The key under which a node's usage is recorded: stable while only the
// display name after "#" of its link changes.
QString stableNodeUsageKey(const Node& node);
// Core outbound name (the node's stored name) to its identity; of nodes
// sharing a name the last one wins.
TrafficNodeIdentities trafficNodeIdentities(const std::vector<Node>& nodes);

// Reads the core's counters every 2 s for the whole run and records them.
class TrafficUsageRecorder final : public app::TrafficRecorder {
  Q_OBJECT
 public:
  using FetchConnections = std::function<QCoro::Task<nlohmann::ordered_json>()>;

  TrafficUsageRecorder(Clock& clock, FetchConnections fetch, NodeListSource nodes, TrafficUsageStore& store,
                       TrafficRevision& revision);
  ~TrafficUsageRecorder() override;

  static constexpr Millis kInterval{2000};
  bool busy() const { return m_busy; }

 private:
  void tick();
  QCoro::Task<> record();

  Clock& m_clock;
  FetchConnections m_fetch;
  NodeListSource m_nodes;
  TrafficUsageStore& m_store;
  TrafficRevision& m_revision;
  std::unique_ptr<Timer> m_timer;
  QString m_day;
  bool m_busy = false;
  std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

// The node list the usage is recorded and ranked against, and the holder
// whose change moves the ranking. The composition root says where it comes
// from: the traffic page does not pick another feature's services itself.
struct TrafficNodeFeed {
  NodeListSource nodes;
  StateNotifier* changed = nullptr;
};
using TrafficNodeFeedSource = std::function<TrafficNodeFeed(ServiceContainer&)>;

// Registers the usage store, the revision, the dashboard's queries, the
// ranking and the recorder in the application-wide container.
void registerTrafficServices(ServiceContainer& services, Clock& clock, TrafficNodeFeedSource nodes);

TrafficUsageStore& trafficUsageStoreProvider(ServiceContainer& services);
TrafficRevision& trafficRevisionProvider(ServiceContainer& services);
TrafficTopNodesProvider& trafficTopNodesProvider(ServiceContainer& services);

}  // namespace zelk
