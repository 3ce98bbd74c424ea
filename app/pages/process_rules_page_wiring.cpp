#include "app/pages/process_rules_page_wiring.h"

#include "app/providers/connection_controller_providers.h"
#include "features/nodes/state/nodes_notifier.h"
#include "features/nodes/state/nodes_providers.h"
#include "features/process_rules/state/process_rules_services.h"

namespace zelk {

ProcessRulesScreen* createProcessRulesScreen(ServiceContainer& services, QWidget* parent) {
  ProcessRulesServices& rules = services.get<ProcessRulesServices>();
  NodesNotifier& nodes = nodesProvider(services);
  ServiceContainer* container = &services;
  const std::shared_ptr<const bool> alive = services.liveness();
  ProcessRuleTargets targets{[&nodes] {
                               std::vector<QString> names;
                               for (const Node& node : nodes.availableSwitchNodes())
                                 names.push_back(node.name);
                               return names;
                             },
                             &nodes.nodes()};
  return new ProcessRulesScreen(
      {rules.rules(), rules.scan(), &rules.ruleIcons().value(), std::move(targets),
       [container, alive]() {
         if (!*alive) return SharedResult<>::completed();
         return desktopConnectionControllerProvider(*container).reconfigureIfConnected();
       },
       platformExecutableFileDialog()},
      parent);
}

}  // namespace zelk
