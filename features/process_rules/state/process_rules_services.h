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
  ProcessScanState& scan() { return *m_scan; }
  // Made on first use: it starts the installed-application list.
  ProcessRuleIconsState& ruleIcons();

 private:
  std::unique_ptr<ProcessRulesState> m_rules;
  std::unique_ptr<ProcessScanState> m_scan;
  std::unique_ptr<ProcessRuleIconsState> m_icons;
};

}  // namespace zelk
