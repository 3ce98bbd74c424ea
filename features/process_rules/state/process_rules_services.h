#pragma once

#include <memory>

#include <QObject>

#include "core/base/service_container.h"
#include "features/process_rules/scanner/scan_state.h"
#include "features/process_rules/state/process_rules_state.h"

namespace zelk {

// The per-application rule holders, the scanner's lists and the rule icons of
// one container; rule edits are pushed into the running core.
class ProcessRulesServices : public QObject {
  Q_OBJECT
 public:
  explicit ProcessRulesServices(ServiceContainer& services);
  ~ProcessRulesServices() override;

  ProcessRulesState& rules() { return *m_rules; }
  // Rule pushes go through `push` (the connection controller, which can
  // bring a new target's node into the running document) instead of
  // straight to the core supervisor; a refusal of the core is told.
  void routePushesThrough(ProcessRulesService::PushLines push);
  ProcessScanState& scan() { return *m_scan; }
  // Made on first use: it starts the installed-application list.
  ProcessRuleIconsState& ruleIcons();

 private:
  std::unique_ptr<ProcessRulesState> m_rules;
  std::unique_ptr<ProcessScanState> m_scan;
  std::unique_ptr<ProcessRuleIconsState> m_icons;
};

}  // namespace zelk
