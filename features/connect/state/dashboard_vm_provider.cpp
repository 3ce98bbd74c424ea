#include "features/connect/state/dashboard_vm_provider.h"

#include "core/mihomo/user_error_text.h"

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
  const bool failing = state.status == MihomoStatus::error || state.status == MihomoStatus::recovering;
  if (failing && state.errorMessage) {
    // Traffic that stops getting through names the node the user chose.
    vm.reason = state.egressFailed && !vm.exitName.isEmpty() ? nodeNotAnsweringText(vm.exitName)
                                                             : userFailureText(*state.errorMessage);
  } else if (state.status == MihomoStatus::connected) {
    if (const std::optional<QString> unanswered = read(inputs.unansweredNode))
      vm.reason = nodeNotAnsweringText(*unanswered);
  } else if (state.status == MihomoStatus::disconnected) {
    // A failed subscription run stops the core; its reason stays in view.
    if (const std::optional<QString> failed = read(inputs.subscriptionFailure)) vm.reason = *failed;
  }
  return vm;
}

DashboardVmProvider::DashboardVmProvider(DashboardVmInputs inputs, Clock& clock)
    : State<DashboardVm>(deriveDashboardVm(inputs, clock.now())),
      m_inputs(std::move(inputs)),
      m_clock(clock) {}

void DashboardVmProvider::refresh() { set(deriveDashboardVm(m_inputs, m_clock.now())); }

}  // namespace zelk
