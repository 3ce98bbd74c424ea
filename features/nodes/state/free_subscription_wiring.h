#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <QObject>
#include <QString>

#include "core/base/clock.h"
#include "core/base/generation.h"
#include "core/base/shared_result.h"
#include "core/base/state.h"
#include "features/nodes/models/node_group.h"
#include "free_subscriptions/catalog/free_subscription_catalog.h"
#include "free_subscriptions/scheduler/subscription_refresh_scheduler.h"

namespace zelk {

class NodesNotifier;
class NodeGroupsNotifier;
class SubscriptionsNotifier;

// The one free catalog, flushing its outbox now and every 120 s while it lives.
class FreeSubscriptionsHolder : public QObject {
  Q_OBJECT
 public:
  static constexpr Millis kFlushInterval{120'000};

  FreeSubscriptionsHolder(std::unique_ptr<FreeSubscriptionCatalog> catalog, Clock& clock = Clock::system(),
                          QObject* parent = nullptr);
  ~FreeSubscriptionsHolder() override;
  FreeSubscriptionCatalog& catalog() { return *m_catalog; }

 private:
  std::unique_ptr<FreeSubscriptionCatalog> m_catalog;
  std::unique_ptr<Timer> m_timer;
};

struct SidebarFreeImportRequest {
  std::vector<std::int64_t> subscriptionIds;
  bool operator==(const SidebarFreeImportRequest&) const = default;
};

enum class SidebarFreeImportPhase { idle, waiting, testing, complete, failed };

struct SidebarFreeImportStatus {
  SidebarFreeImportPhase phase = SidebarFreeImportPhase::idle;
  int total = 0;
  int ok = 0;
  std::optional<std::int64_t> subscriptionId;
  std::optional<QString> error;
  bool operator==(const SidebarFreeImportStatus&) const = default;
};

// The import dialog's request for the nodes page; cleared when the page takes it.
class SidebarFreeImportRequestState : public State<std::optional<SidebarFreeImportRequest>> {};
// A subscription id the nodes page is asked to test; cleared when taken.
class SubscriptionTestNavigation : public State<std::optional<std::int64_t>> {};
// A subscription id the nodes page is asked to show (its tab, the entry
// expanded), after an import; cleared when taken.
class SubscriptionShowRequest : public State<std::optional<std::int64_t>> {};

// Tests the nodes of freshly imported free subscriptions and names the
// subscription that holds the fastest working node.
class SidebarFreeImportWorkflow : public QObject {
  Q_OBJECT
 public:
  static constexpr Millis kBusyPoll{200};
  static constexpr int kBusyPolls = 600;

  SidebarFreeImportWorkflow(SubscriptionsNotifier& subscriptions, NodesNotifier& nodes,
                            Clock& clock = Clock::system(), QObject* parent = nullptr);
  ~SidebarFreeImportWorkflow() override;

  State<SidebarFreeImportStatus>& status() { return m_status; }
  // Never fails: failures end in the failed phase.
  SharedResult<> start(SidebarFreeImportRequest request);
  void clear();

 private:
  QCoro::Task<> run(SidebarFreeImportRequest request, std::uint64_t ticket);

  SubscriptionsNotifier& m_subscriptions;
  NodesNotifier& m_nodes;
  Clock& m_clock;
  State<SidebarFreeImportStatus> m_status;
  Generation m_runs;
  std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

// The connection's current subscription as the refresh scheduler reads it;
// none until the connection control fills it in.
struct CurrentSubscriptionReader {
  std::function<std::optional<NodeSubscription>()> read;
};

// The background refresh of the subscriptions in use: those a node group is
// bound to and the one the connection uses now.
class SubscriptionRefreshSchedulerHolder {
 public:
  SubscriptionRefreshSchedulerHolder(NodeGroupsNotifier& groups, SubscriptionsNotifier& subscriptions,
                                     CurrentSubscriptionReader current, Clock& clock = Clock::system());
  ~SubscriptionRefreshSchedulerHolder();
  SubscriptionRefreshScheduler& scheduler() { return *m_scheduler; }

  // The entries a pass considers now.
  static std::vector<SubscriptionRefreshEntry> entries(const std::vector<NodeGroup>& groups,
                                                       const std::optional<NodeSubscription>& current,
                                                       const std::vector<NodeSubscription>& subscriptions);

 private:
  std::unique_ptr<SubscriptionRefreshScheduler> m_scheduler;
};

}  // namespace zelk
