/*
 * Keeps a free subscription catalog flushed, tests the nodes of imported subscriptions, and feeds
 * a background refresh scheduler. An import run collects node ids from the chosen subscriptions,
 * waits for any running node check, tests them, then publishes the fastest node's subscription
 * through a shared status. Each start or clear takes a new ticket, and a run whose ticket is stale
 * stops without publishing. The notifiers are held by reference, so they must outlive these
 * objects.
 */
#include "features/nodes/state/free_subscription_wiring.h"

#include <algorithm>
#include <set>
#include <unordered_set>

#include "core/base/error_text.h"
#include "features/nodes/state/node_groups_notifier.h"
#include "features/nodes/state/nodes_notifier.h"
#include "features/nodes/state/subscriptions_notifier.h"

namespace zelk {

FreeSubscriptionsHolder::FreeSubscriptionsHolder(std::unique_ptr<FreeSubscriptionCatalog> catalog,
                                                 Clock& clock, QObject* parent)
    : QObject(parent), m_catalog(std::move(catalog)), m_timer(clock.createTimer()) {
  // The first flush happens here because the timer's first one comes only after a full interval.
  m_catalog->flush();
  m_timer->start(kFlushInterval, true, [this] { m_catalog->flush(); });
}

FreeSubscriptionsHolder::~FreeSubscriptionsHolder() {
  // The timer callback uses the catalog, so it is stopped before the catalog is disposed.
  m_timer->stop();
  m_catalog->dispose();
}

SidebarFreeImportWorkflow::SidebarFreeImportWorkflow(SubscriptionsNotifier& subscriptions,
                                                     NodesNotifier& nodes, Clock& clock, QObject* parent)
    : QObject(parent), m_subscriptions(subscriptions), m_nodes(nodes), m_clock(clock) {}

SidebarFreeImportWorkflow::~SidebarFreeImportWorkflow() { *m_alive = false; }

void SidebarFreeImportWorkflow::clear() {
  // Taking a ticket makes a suspended run stale, so it cannot overwrite the idle status set next.
  // A node test already under way is not cancelled.
  m_runs.next();
  m_status.set(SidebarFreeImportStatus{});
}

SharedResult<> SidebarFreeImportWorkflow::start(SidebarFreeImportRequest request) {
  return SharedResult<>::run(run(std::move(request), m_runs.next()));
}

namespace {
// A state error's text form, as the banner shows it.
std::runtime_error badState(const char* message) {
  return std::runtime_error(std::string("Bad state: ") + message);
}
}  // namespace

QCoro::Task<> SidebarFreeImportWorkflow::run(SidebarFreeImportRequest request, std::uint64_t ticket) {
  // The coroutine may resume after this object is gone. The weak pointer lives in the coroutine
  // frame, so it can be checked without touching a member.
  std::weak_ptr<bool> alive = m_alive;
  const std::set<std::int64_t> wanted(request.subscriptionIds.begin(), request.subscriptionIds.end());
  std::vector<std::int64_t> ids;
  std::unordered_set<std::int64_t> seen;
  // Ids follow the order of the subscription list, not of the request, and a shared node counts
  // once: lists {5, 7} and {7, 9} give 5, 7, 9 and a total of 3.
  for (const NodeSubscription& s : m_subscriptions.subscriptions().value()) {
    if (wanted.count(s.id) == 0) continue;
    for (std::int64_t id : s.nodeIds)
      if (seen.insert(id).second) ids.push_back(id);
  }
  const int total = static_cast<int>(ids.size());
  m_status.set(
      SidebarFreeImportStatus{SidebarFreeImportPhase::waiting, total, 0, std::nullopt, std::nullopt});
  try {
    if (ids.empty()) throw badState("No nodes were imported for testing");
    int polls = 0;
    while (m_nodes.testProgress().value().isRunning) {
      // Allows 600 sleeps of 200 ms, about 120 s, then ends in the failed phase.
      if (polls++ >= kBusyPolls) throw badState("Another node check is still running");
      QCoro::Task<> pausing = m_clock.sleep(kBusyPoll);
      co_await pausing;
      // The order matters: the ticket is a member and may be read only once the object is known to
      // be alive.
      if (alive.expired() || !m_runs.isCurrent(ticket)) co_return;
    }
    m_status.set(
        SidebarFreeImportStatus{SidebarFreeImportPhase::testing, total, 0, std::nullopt, std::nullopt});
    SharedResult<> testing = m_nodes.testNodes(ids);
    co_await testing;
    if (alive.expired() || !m_runs.isCurrent(ticket)) co_return;
    std::vector<Node> passed;
    const std::unordered_set<std::int64_t> tested(ids.begin(), ids.end());
    // Results are read back from the node list; a node passes only with a latency above zero.
    for (const Node& node : m_nodes.list())
      if (tested.count(node.id) != 0 && node.latencyMs > 0) passed.push_back(node);
    // Nodes with equal latency keep their list order, so the earlier one counts as fastest.
    std::stable_sort(passed.begin(), passed.end(),
                     [](const Node& a, const Node& b) { return a.latencyMs < b.latencyMs; });
    std::optional<std::int64_t> subscriptionId;
    if (!passed.empty()) {
      const std::int64_t fastest = passed.front().id;
      // If several requested subscriptions hold the fastest node, the first in the list is named.
      for (const NodeSubscription& s : m_subscriptions.subscriptions().value()) {
        if (wanted.count(s.id) != 0 &&
            std::find(s.nodeIds.begin(), s.nodeIds.end(), fastest) != s.nodeIds.end()) {
          subscriptionId = s.id;
          break;
        }
      }
    }
    // A run where no node passed still completes, with an ok count of 0 and no subscription id.
    m_status.set(SidebarFreeImportStatus{SidebarFreeImportPhase::complete, total,
                                         static_cast<int>(passed.size()), subscriptionId, std::nullopt});
  } catch (...) {
    // An error from a superseded run is dropped, so it cannot replace the newer run's status.
    if (alive.expired() || !m_runs.isCurrent(ticket)) co_return;
    m_status.set(SidebarFreeImportStatus{SidebarFreeImportPhase::failed, total, 0, std::nullopt,
                                         errorText(std::current_exception())});
  }
}

std::vector<SubscriptionRefreshEntry> SubscriptionRefreshSchedulerHolder::entries(
    const std::vector<NodeGroup>& groups, const std::optional<NodeSubscription>& current,
    const std::vector<NodeSubscription>& subscriptions) {
  std::set<QString> keys;
  for (const NodeGroup& group : groups)
    if (group.subscriptionBinding)
      keys.insert(group.subscriptionBinding->sourceIds.begin(), group.subscriptionBinding->sourceIds.end());
  // Both sides build keys from id and url with the same function, so they match. A current
  // subscription that is also bound to a group yields one entry.
  if (current) keys.insert(subscriptionSourceKey(current->id, current->url));
  std::vector<SubscriptionRefreshEntry> out;
  for (const NodeSubscription& s : subscriptions) {
    if (keys.count(subscriptionSourceKey(s.id, s.url)) == 0) continue;
    out.push_back(SubscriptionRefreshEntry{QString::number(s.id), s.autoUpdateInterval, s.updatedAt, false});
  }
  return out;
}

SubscriptionRefreshSchedulerHolder::SubscriptionRefreshSchedulerHolder(NodeGroupsNotifier& groups,
                                                                       SubscriptionsNotifier& subscriptions,
                                                                       CurrentSubscriptionReader current,
                                                                       Clock& clock) {
  auto source = [&groups, &subscriptions, current]() {
    using Entries = std::vector<SubscriptionRefreshEntry>;
    const NodeGroupsValue& value = groups.groups().value();
    // Without loaded groups the pass fails rather than reporting an empty list, which would look
    // like nothing is in use.
    if (!value.hasData()) {
      return SharedResult<Entries>::failed(
          std::make_exception_ptr(std::runtime_error("Node groups are not available")));
    }
    std::optional<NodeSubscription> now = current.read ? current.read() : std::nullopt;
    return SharedResult<Entries>::completed(
        entries(value.value(), now, subscriptions.subscriptions().value()));
  };
  auto refresh = [&subscriptions](const QString& id) {
    bool ok = false;
    // Reverses the QString::number conversion made in entries.
    const qlonglong parsed = id.toLongLong(&ok);
    if (!ok)
      return SharedResult<>::failed(std::make_exception_ptr(std::runtime_error("Subscription not found")));
    return subscriptions.refreshSubscription(parsed);
  };
  m_scheduler = std::make_unique<SubscriptionRefreshScheduler>(source, refresh, clock);
  m_scheduler->start();
}

SubscriptionRefreshSchedulerHolder::~SubscriptionRefreshSchedulerHolder() { m_scheduler->dispose(); }

}  // namespace zelk
