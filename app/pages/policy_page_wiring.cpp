#include "app/pages/policy_page_wiring.h"

#include "app/providers/connection_controller_providers.h"
#include "features/policy/state/policy_services.h"

namespace zelk {

PolicyScreen* createPolicyScreen(ServiceContainer& services, QWidget* parent) {
  PolicyServices& policy = services.get<PolicyServices>();
  ServiceContainer* container = &services;
  const std::shared_ptr<const bool> alive = services.liveness();
  PolicyConnection connection{
      [container, alive](const Policy& chosen) {
        if (!*alive) return SharedResult<>::completed();
        return desktopConnectionControllerProvider(*container).selectPolicy(chosen);
      },
      [container, alive]() {
        if (!*alive) return SharedResult<>::completed();
        return desktopConnectionControllerProvider(*container).reconfigureIfConnected();
      }};
  return new PolicyScreen({policy.providers(), policy.drafts(), policy.actions(), std::move(connection),
                           PolicyFileDialogs::platform()},
                          parent);
}

}  // namespace zelk
