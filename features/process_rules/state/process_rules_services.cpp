#include "features/process_rules/state/process_rules_services.h"

#include "core/mihomo/mihomo_providers.h"
#include "core/storage/storage_providers.h"

namespace zelk {

ProcessRulesServices::ProcessRulesServices(ServiceContainer& services) {
  MihomoBridge* bridge = &mihomoBridgeProvider(services);
  std::shared_ptr<const bool> alive = services.liveness();
  m_rules = std::make_unique<ProcessRulesState>(
      processRulesCacheProvider(services), appStorageProvider(services),
      [bridge, alive](QStringList lines) -> QCoro::Task<> {
        if (!*alive) throw std::runtime_error("the core supervisor has ended");
        QCoro::Task<> updating = bridge->updateProcessRules(std::move(lines));
        co_await updating;
      });
  m_scan = std::make_unique<ProcessScanState>(platformProcessScanner(), processRulesCacheProvider(services));
}

ProcessRulesServices::~ProcessRulesServices() = default;

ProcessRuleIconsState& ProcessRulesServices::ruleIcons() {
  if (!m_icons) m_icons = std::make_unique<ProcessRuleIconsState>(m_rules->rules(), *m_scan);
  return *m_icons;
}

}  // namespace zelk
