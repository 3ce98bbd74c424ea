#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include <QObject>

#include "core/base/shared_result.h"
#include "core/base/state.h"
#include "features/nodes/models/node_group.h"

namespace zelk {

class NodesCache;
class NodesService;
class NodesNotifier;

// The one application-wide list of stored subscriptions (ids above 0), with
// at most one refresh per subscription at a time.
class SubscriptionsNotifier : public QObject {
  Q_OBJECT
 public:
  SubscriptionsNotifier(NodesService& service, NodesNotifier& nodes, NodesCache& cache,
                        QObject* parent = nullptr);
  ~SubscriptionsNotifier() override;

  State<std::vector<NodeSubscription>>& subscriptions() { return m_list; }
  // Every node id listed by a subscription of the list.
  State<std::set<std::int64_t>>& subscriptionNodeIds() { return m_nodeIds; }

  std::vector<NodeSubscription> reload();
  // A refresh of an id already running is joined, not started again.
  SharedResult<> refreshSubscription(std::int64_t id);
  SharedResult<> deleteSubscription(std::int64_t id);

 private:
  std::vector<NodeSubscription> read() const;
  QCoro::Task<> refreshRun(std::int64_t id);
  QCoro::Task<> deleteRun(std::int64_t id);

  NodesService& m_service;
  NodesNotifier& m_nodes;
  NodesCache& m_cache;
  State<std::vector<NodeSubscription>> m_list;
  State<std::set<std::int64_t>> m_nodeIds;
  std::map<std::int64_t, SharedResult<>> m_inFlight;
  std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

}  // namespace zelk
