#pragma once

#include <vector>

#include <QObject>

#include "core/base/state.h"
#include "features/process_rules/models/process_rule.h"
#include "features/process_rules/scanner/process_scanner.h"

namespace zelk {

class ProcessRulesCache;
class ProcessRulesNotifier;

// The installed applications: from the cache while it is fresh (with the
// icons brought up to date), else a scan that refreshes the cache.
SharedResult<std::vector<InstalledApp>> loadInstalledApps(ProcessScanner& scanner, ProcessRulesCache& cache);

// The icon of each rule (rule id -> PNG path); rules without one have no entry.
SharedResult<QHash<QString, QString>> resolveProcessRuleIcons(std::vector<InstalledApp> installedApps,
                                                              std::vector<ProcessRule> rules,
                                                              ProcessScanner& scanner);

// The scanner's lists for the screens.
class ProcessScanState : public QObject {
  Q_OBJECT
 public:
  ProcessScanState(ProcessScanner& scanner, ProcessRulesCache& cache, QObject* parent = nullptr);

  ProcessScanner& scanner() { return m_scanner; }
  // Computed at the first read, then kept for the run.
  State<AsyncValue<std::vector<InstalledApp>>>& installedApps();
  // One entry per lower-case name; scanned at the first read and on refresh.
  State<AsyncValue<std::vector<RunningProcess>>>& runningProcesses();
  void refreshRunning();

 private:
  ProcessScanner& m_scanner;
  ProcessRulesCache& m_cache;
  State<AsyncValue<std::vector<InstalledApp>>> m_installed{AsyncValue<std::vector<InstalledApp>>::loading()};
  State<AsyncValue<std::vector<RunningProcess>>> m_running{
      AsyncValue<std::vector<RunningProcess>>::loading()};
  bool m_installedStarted = false;
  bool m_runningStarted = false;
  std::uint64_t m_runningGeneration = 0;
};

// The rule icon map, recomputed when the rules or the installed list change.
class ProcessRuleIconsState : public QObject {
  Q_OBJECT
 public:
  ProcessRuleIconsState(ProcessRulesNotifier& rules, ProcessScanState& scan, QObject* parent = nullptr);
  State<AsyncValue<QHash<QString, QString>>>& value() { return m_value; }

 private:
  void recompute();

  ProcessRulesNotifier& m_rules;
  ProcessScanState& m_scan;
  State<AsyncValue<QHash<QString, QString>>> m_value{AsyncValue<QHash<QString, QString>>::loading()};
  std::uint64_t m_generation = 0;
};

}  // namespace zelk
