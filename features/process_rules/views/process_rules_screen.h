#pragma once

#include <functional>
#include <memory>
#include <vector>

#include <QFrame>
#include <QHash>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QToolButton>
#include <QWidget>

#include "core/base/service_container.h"
#include "core/base/shared_result.h"
#include "core/base/state.h"
#include "features/process_rules/scanner/scan_state.h"
#include "features/process_rules/state/process_rules_state.h"
#include "ui/widgets/desktop_dropdown.h"

namespace zelk {

using ProcessRuleAction = process_rules::RuleAction;

class CompactSwitch;
class DesktopToolbar;
class ExecutableIcon;
class OverflowTooltipText;
class ReorderableRowList;
class ToolbarButton;

QString processRuleMatchTypeLabel(const QObject* context, RuleMatchType type);
QString processRuleActionLabel(const QObject* context, process_rules::RuleAction action);

// "Auto", "Fallback" and each available node's name once, in list order.
QList<DesktopDropdownOption<QString>> processRuleTargetOptions(const std::vector<QString>& nodeNames);

// Where the rules pages find the proxy targets and the file picker.
struct ProcessRuleTargets {
  // Names of the nodes a rule may target now, in the list's order.
  std::function<std::vector<QString>()> nodeNames;
  // Tells that the names changed; may be none.
  StateNotifier* changed = nullptr;
};

// The open-file dialog of Browse: a path, or none when cancelled; fails (or
// throws) when the dialog cannot be shown. `filterLabel` names the one file
// type group.
using ExecutableFileDialog =
    std::function<SharedResult<std::optional<QString>>(QWidget* parent, const QString& filterLabel)>;
ExecutableFileDialog platformExecutableFileDialog();

// What the app picker reads and writes.
struct AppPickerInputs {
  ProcessRulesNotifier& rules;
  ProcessScanState& scan;
  ProcessRuleTargets targets;
  ExecutableFileDialog browse;
};

// What the per-application rules page watches and drives.
struct ProcessRulesScreenInputs {
  ProcessRulesState& state;
  ProcessScanState& scan;
  // The rule icons (rule id -> PNG path); none when not known.
  State<AsyncValue<QHash<QString, QString>>>* icons = nullptr;
  ProcessRuleTargets targets;
  std::function<SharedResult<>()> reconfigureIfConnected;
  ExecutableFileDialog browse;
};

// Records a failure no view catches in the connection log, like the
// application's handler of uncaught errors. A change the running core
// refused (it was stored, and the core runs on without it) is also shown
// in a notice over `owner` while that is on screen.
void recordUncaughtFailure(const SharedResult<>& operation, QWidget* owner = nullptr);

// One per-application rule: action stripe, grip, position, application,
// match type, action, target, enable switch and delete.
class ProcessRuleRow : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kHeight = 56;
  struct Callbacks {
    std::function<void(const ProcessRule&)> onChanged;
    std::function<void()> onDelete;
    std::function<void()> onToggle;
  };
  explicit ProcessRuleRow(QWidget* parent = nullptr);
  void bind(int position, const ProcessRule& rule, const std::optional<QString>& iconPath,
            const QList<DesktopDropdownOption<QString>>& targets, Callbacks callbacks);
  const ProcessRule& rule() const { return *m_rule; }

  DesktopDropdown<RuleMatchType>* matchTypeDropdown() const { return m_matchType; }
  DesktopDropdown<process_rules::RuleAction>* actionDropdown() const { return m_action; }
  DesktopDropdown<QString>* targetDropdown() const { return m_target; }
  CompactSwitch* enabledSwitch() const { return m_enabled; }
  QToolButton* deleteButton() const { return m_delete; }
  ExecutableIcon* icon() const { return m_icon; }
  OverflowTooltipText* nameLabel() const { return m_name; }
  double opacity() const;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  void change(const ProcessRuleChanges& changes);

  std::optional<ProcessRule> m_rule;
  Callbacks m_callbacks;
  QString m_iconPath;
  QString m_language;
  QList<DesktopDropdownOption<QString>> m_targets;
  QLabel* m_number;
  ExecutableIcon* m_icon;
  OverflowTooltipText* m_name;
  OverflowTooltipText* m_value;
  DesktopDropdown<RuleMatchType>* m_matchType;
  DesktopDropdown<process_rules::RuleAction>* m_action;
  DesktopDropdown<QString>* m_target;
  CompactSwitch* m_enabled;
  QToolButton* m_delete;
};

// The page at "/process-rules".
class ProcessRulesScreen final : public QWidget {
  Q_OBJECT
 public:
  explicit ProcessRulesScreen(ProcessRulesScreenInputs inputs, QWidget* parent = nullptr);

  // The master switch's change; completes when it has ended.
  SharedResult<> setEnabled(bool enabled);
  SharedResult<> confirmDelete(const ProcessRule& rule);
  // Opens the app picker; completes when it closes.
  SharedResult<> openPicker();
  // The live row of the rule at `index`, scrolled into view first.
  ProcessRuleRow* showRow(int index);

  ReorderableRowList* rulesList() const { return m_list; }
  CompactSwitch* masterSwitch() const { return m_switch; }
  QLabel* masterText() const { return m_switchText; }
  bool isBusy() const { return m_busy; }

 protected:
  void changeEvent(QEvent* event) override;

 private:
  static QCoro::Task<> setEnabledRun(QPointer<ProcessRulesScreen> self, bool enabled);
  void rebuild();
  void refreshSwitch();
  void bindRow(QWidget* row, int index);
  void editRule(const ProcessRule& edited);
  QString text(const char* english, const char* chinese) const;

  ProcessRulesScreenInputs m_in;
  bool m_busy = false;
  DesktopToolbar* m_toolbar;
  QFrame* m_switchPill;
  QLabel* m_switchText;
  CompactSwitch* m_switch;
  ToolbarButton* m_add;
  QLabel* m_introTitle;
  QLabel* m_introText;
  QWidget* m_empty;
  QLabel* m_emptyTitle;
  QLabel* m_emptyText;
  QPushButton* m_addFirst;
  QFrame* m_listFrame;
  ReorderableRowList* m_list;
  QList<DesktopDropdownOption<QString>> m_targetOptions;
};

}  // namespace zelk
