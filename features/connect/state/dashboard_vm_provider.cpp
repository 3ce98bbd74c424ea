#include "features/connect/state/dashboard_vm_provider.h"

namespace zelk {

namespace {
template <typename T>
std::optional<T> read(const std::function<std::optional<T>()>& input) {
  return input ? input() : std::nullopt;
}
}  // namespace

DashboardVm deriveDashboardVm(const DashboardVmInputs& inputs, WallTime now) {
  const MihomoState state = read(inputs.coreState).value_or(MihomoState{});
  const std::vector<Node> nodes = read(inputs.nodes).value_or(std::vector<Node>{});
  const std::optional<Node> node = read(inputs.currentNode);
  const std::optional<NodeGroup> group = read(inputs.currentNodeGroup);
  const TrafficSummary summary = inputs.trafficSummary ? inputs.trafficSummary() : TrafficSummary{};

  DashboardVm vm;
  vm.protectionActive = state.protectionActive;
  vm.status = state.status;
  if (state.connectedSince) {
    vm.connectedFor = std::chrono::duration_cast<std::chrono::microseconds>(now - *state.connectedSince);
  }
  vm.traffic = read(inputs.traffic).value_or(TrafficStats::zero());
  vm.latencyMs = node ? node->latencyMs : groupLatency(group, nodes);
  vm.todayUp = summary.todayUp;
  vm.todayDown = summary.todayDown;
  vm.monthTotal = summary.monthTotal;
  vm.quota = 0;
  // While connected the running core tells; otherwise what the next connection will do.
  const bool tun = state.status == MihomoStatus::connected
                       ? state.tunEnabled
                       : (inputs.storedTunEnabled ? inputs.storedTunEnabled() : false);
  vm.tunnelMode = tun ? TunnelMode::wintun : TunnelMode::systemProxy;
  vm.policyName = read(inputs.activePolicyName).value_or(QString());
  if (group) {
    vm.exitName = group->name;
    vm.exitDetail = QString::number(group->resolveMembers(nodes).size());
    vm.protocolLabel = label(group->strategy);
  } else if (node) {
    vm.exitName = node->name;
    vm.exitDetail = node->server;
    vm.protocolLabel = label(node->protocol);
  }
  vm.country = node ? node->country : QString();
  vm.node = node;
  vm.group = group;
  vm.frontProxyNode = read(inputs.currentFrontProxyNode);
  if (const std::optional<NodeSubscription> subscription = read(inputs.currentSubscription)) {
    vm.subscriptionName = subscription->name;
  }
  return vm;
}

DashboardVmProvider::DashboardVmProvider(DashboardVmInputs inputs, Clock& clock)
    : State<DashboardVm>(deriveDashboardVm(inputs, clock.now())),
      m_inputs(std::move(inputs)),
      m_clock(clock) {}

void DashboardVmProvider::refresh() { set(deriveDashboardVm(m_inputs, m_clock.now())); }

}  // namespace zelk
