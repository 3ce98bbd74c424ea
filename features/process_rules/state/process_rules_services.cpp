#include "features/process_rules/state/process_rules_services.h"

#include "core/mihomo/mihomo_exceptions.h"
#include "core/mihomo/mihomo_providers.h"
#include "core/storage/storage_providers.h"

namespace zelk {

namespace {

// A core that refused the lines runs on with the old ones: the one failure
// of a push the user is told of.
ProcessRulesService::PushLines tellingRefusals(ProcessRulesService::PushLines push) {
  return [push = std::move(push)](QStringList lines) -> QCoro::Task<> {
    std::optional<QString> refused;
    try {
      QCoro::Task<> pushing = push(std::move(lines));
      co_await pushing;
    } catch (const MihomoRefusedException& e) {
      refused = e.message();
    }
    if (refused) throw ProcessRulesPushRefused(*refused);
  };
}

}  // namespace

ProcessRulesServices::ProcessRulesServices(ServiceContainer& services) {
  MihomoBridge* bridge = &mihomoBridgeProvider(services);
  std::shared_ptr<const bool> alive = services.liveness();
  m_rules = std::make_unique<ProcessRulesState>(
      processRulesCacheProvider(services), appStorageProvider(services),
      tellingRefusals([bridge, alive](QStringList lines) -> QCoro::Task<> {
        if (!*alive) throw std::runtime_error("the core supervisor has ended");
        QCoro::Task<> updating = bridge->updateProcessRules(std::move(lines));
        co_await updating;
      }));
  m_scan = std::make_unique<ProcessScanState>(platformProcessScanner(), processRulesCacheProvider(services));
}

ProcessRulesServices::~ProcessRulesServices() = default;

void ProcessRulesServices::routePushesThrough(ProcessRulesService::PushLines push) {
  m_rules->service().setPush(tellingRefusals(std::move(push)));
}

ProcessRuleIconsState& ProcessRulesServices::ruleIcons() {
  if (!m_icons) m_icons = std::make_unique<ProcessRuleIconsState>(m_rules->rules(), *m_scan);
  return *m_icons;
}

}  // namespace zelk
