#include "features/nodes/state/subscriptions_notifier.h"

#include "core/storage/nodes_cache.h"
#include "features/nodes/services/nodes_service.h"
#include "features/nodes/state/nodes_notifier.h"

namespace zelk {

SubscriptionsNotifier::SubscriptionsNotifier(NodesService& service, NodesNotifier& nodes, NodesCache& cache,
                                             QObject* parent)
    : QObject(parent), m_service(service), m_nodes(nodes), m_cache(cache) {
  connect(&m_list, &StateNotifier::changed, this, [this] {
    std::set<std::int64_t> ids;
    for (const NodeSubscription& s : m_list.value()) ids.insert(s.nodeIds.begin(), s.nodeIds.end());
    m_nodeIds.set(std::move(ids));
  });
  reload();
}

SubscriptionsNotifier::~SubscriptionsNotifier() { *m_alive = false; }

std::vector<NodeSubscription> SubscriptionsNotifier::read() const {
  std::vector<NodeSubscription> out;
  for (const BoxValue& record : m_cache.readSubscriptions()) {
    try {
      NodeSubscription subscription = NodeSubscription::fromJson(record.toJson(BoxValue::JsonForm::Plain));
      if (subscription.id > 0) out.push_back(std::move(subscription));
    } catch (...) {
      // A record this client cannot read is no subscription it can show.
    }
  }
  return out;
}

std::vector<NodeSubscription> SubscriptionsNotifier::reload() {
  std::vector<NodeSubscription> list = read();
  m_list.set(list);
  return list;
}

SharedResult<> SubscriptionsNotifier::refreshSubscription(std::int64_t id) {
  if (auto it = m_inFlight.find(id); it != m_inFlight.end()) return it->second;
  SharedResult<> run = SharedResult<>::run(refreshRun(id));
  if (run.isDone()) return run;
  m_inFlight.emplace(id, run);
  run.onDone([this, alive = std::weak_ptr<bool>(m_alive), id, run] {
    if (alive.expired()) return;
    if (auto it = m_inFlight.find(id); it != m_inFlight.end() && it->second == run) m_inFlight.erase(it);
  });
  return run;
}

QCoro::Task<> SubscriptionsNotifier::refreshRun(std::int64_t id) {
  std::weak_ptr<bool> alive = m_alive;
  SharedResult<> refreshing = m_service.refreshSubscription(id);
  co_await refreshing;
  if (alive.expired()) co_return;
  SharedResult<> nodes = m_nodes.refresh();
  co_await nodes;
  if (alive.expired()) co_return;
  reload();
}

SharedResult<> SubscriptionsNotifier::deleteSubscription(std::int64_t id) {
  return SharedResult<>::run(deleteRun(id));
}

QCoro::Task<> SubscriptionsNotifier::deleteRun(std::int64_t id) {
  std::weak_ptr<bool> alive = m_alive;
  SharedResult<> deleting = m_service.deleteSubscription(id);
  co_await deleting;
  if (alive.expired()) co_return;
  SharedResult<> nodes = m_nodes.refresh();
  co_await nodes;
  if (alive.expired()) co_return;
  reload();
}

}  // namespace zelk
