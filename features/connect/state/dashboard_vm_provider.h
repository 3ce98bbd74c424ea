#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "core/base/clock.h"
#include "core/base/state.h"
#include "core/mihomo/mihomo_state.h"
#include "core/mihomo/traffic_stats.h"
#include "features/connect/models/dashboard_vm.h"
#include "features/traffic/models/traffic_summary.h"

namespace zelk {

// Everything the dashboard view model is derived from, each read when it is
// derived. An input that has no value yet answers none.
struct DashboardVmInputs {
  std::function<std::optional<MihomoState>()> coreState;
  std::function<std::optional<TrafficStats>()> traffic;
  std::function<bool()> storedTunEnabled;
  std::function<std::optional<Node>()> currentNode;
  std::function<std::optional<NodeGroup>()> currentNodeGroup;
  std::function<std::optional<Node>()> currentFrontProxyNode;
  std::function<std::optional<NodeSubscription>()> currentSubscription;
  std::function<std::optional<QString>()> activePolicyName;
  std::function<std::optional<std::vector<Node>>()> nodes;
  std::function<TrafficSummary()> trafficSummary;
  // The node a check after connecting found not answering, while connected.
  std::function<std::optional<QString>()> unansweredNode;
  // Why the last subscription run failed (already in the UI language).
  std::function<std::optional<QString>()> subscriptionFailure;
};

DashboardVm deriveDashboardVm(const DashboardVmInputs& inputs, WallTime now);

// The derived holder: its owner connects every input's change to refresh().
class DashboardVmProvider final : public State<DashboardVm> {
 public:
  DashboardVmProvider(DashboardVmInputs inputs, Clock& clock);
  void refresh();
  // Keeps a subscription (a box watch, say) for as long as the holder lives.
  void keep(std::shared_ptr<void> subscription) { m_kept.push_back(std::move(subscription)); }

 private:
  DashboardVmInputs m_inputs;
  Clock& m_clock;
  std::vector<std::shared_ptr<void>> m_kept;
};

}  // namespace zelk
