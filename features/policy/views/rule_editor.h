#pragma once

#include <memory>
#include <optional>
#include <utility>

#include <QHash>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>

#include "core/base/shared_result.h"
#include "features/policy/state/policy_draft.h"
#include "features/policy/views/rule_row.h"

namespace zelk {

class OverflowTooltipText;
class ReorderableRowList;

// "Edit policy details": the trimmed name and description, or nothing when
// the dialog was cancelled or closed otherwise.
SharedResult<std::optional<std::pair<QString, QString>>> showEditPolicyDialog(const QWidget* context,
                                                                              const Policy& policy);
// The name and description a dialog answer gives `policy`: an empty name keeps the old one.
Policy applyPolicyDetails(const Policy& policy, const std::pair<QString, QString>& details);

// The right-hand panel of the policy page: the draft's header, the hint on
// how rules match, the rule rows and the buttons that add a rule. Every edit
// goes to the draft; nothing is stored here.
class RuleEditor : public QScrollArea {
  Q_OBJECT
 public:
  explicit RuleEditor(PolicyDraftNotifier& drafts, QWidget* parent = nullptr);

  ReorderableRowList* rules() const { return m_list; }
  // The live row of the rule at `index`, scrolled into view first.
  RuleRow* showRow(int index);
  void addRule();
  void editName();

 protected:
  void changeEvent(QEvent* event) override;

 private:
  void rebuild();
  void retranslate();
  void bindRow(QWidget* row, int index);
  QString ruleIdAt(int index) const;
  std::shared_ptr<RuleRowTexts> textsFor(const QString& id);

  PolicyDraftNotifier& m_drafts;
  QWidget* m_empty;
  QLabel* m_emptyText;
  QWidget* m_body;
  OverflowTooltipText* m_name;
  OverflowTooltipText* m_summary;
  QPushButton* m_editName;
  QLabel* m_hint;
  QLabel* m_listLabel;
  QWidget* m_noRules;
  QLabel* m_noRulesText;
  QPushButton* m_addFirst;
  ReorderableRowList* m_list;
  QPushButton* m_addRule;
  QHash<QString, std::shared_ptr<RuleRowTexts>> m_texts;
};

}  // namespace zelk
