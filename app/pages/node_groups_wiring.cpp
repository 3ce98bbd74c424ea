#include "app/pages/node_groups_wiring.h"

#include "app/providers/connection_controller_providers.h"
#include "features/node_groups/screens/node_group_dialog.h"
#include "features/node_groups/screens/node_groups_screen.h"
#include "features/nodes/state/nodes_providers.h"

namespace zelk {

QWidget* createNodeGroupsScreen(ServiceContainer& services, std::function<void(const QString&)> navigate,
                                QWidget* parent) {
  DesktopConnectionController& controller = desktopConnectionControllerProvider(services);
  NodeGroupsNotifier& groups = nodeGroupsProvider(services);
  NodesNotifier& nodes = nodesProvider(services);
  SubscriptionsNotifier& subscriptions = subscriptionsProvider(services);
  SubscriptionTestNavigation& testNavigation = services.get<SubscriptionTestNavigation>();
  NodeGroupsScreenInputs in{
      .groups = groups,
      .nodes = nodes,
      .selectGroup = [&controller](const NodeGroup& group) { return controller.selectNodeGroup(group); },
      .navigate = navigate,
      .showGroupDialog =
          [&groups, &nodes, &subscriptions, &testNavigation, navigate](QWidget* context,
                                                                       const std::optional<NodeGroup>& edit) {
            NodeGroupDialogInputs dialog{groups, nodes, subscriptions, testNavigation, navigate};
            showNodeGroupDialog(context, dialog, edit);
          },
  };
  return new NodeGroupsScreen(std::move(in), parent);
}

}  // namespace zelk
