#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include <QLabel>
#include <QLineEdit>
#include <QToolButton>
#include <QWidget>

#include "ui/widgets/desktop_dropdown.h"
#include "features/policy/models/rule.h"

namespace zelk {

class DragGrip;

// The two halves of a stored port for its fields: the text before the first
// comma, split at its first hyphen. Never fails, whatever the text holds.
std::pair<QString, QString> splitRulePort(const QString& port);
// The port of two field texts: empty without a start, "start-end" or "start".
QString joinRulePort(const QString& start, const QString& end);

// Labels and the match-value hint shown by the rule rows.
QString ruleTypeLabel(const QObject* context, RuleType type);
QString ruleActionLabel(const QObject* context, RuleAction action);
QString ruleDnsModeLabel(const QObject* context, RuleDnsMode mode);
QString ruleNetworkLabel(const QObject* context, RuleNetwork network);
QString ruleTypeDescription(const QObject* context, RuleType type);
// GeoSite, GeoIP, Domain, IP, and the rule's own type when it is process or match.
QList<RuleType> ruleTypeChoices(RuleType current);

// The texts of a row's three fields. They belong to the rule's id, not to a
// widget, so they survive the row being scrolled away and recycled.
struct RuleRowTexts {
  QString value;
  QString start;
  QString end;
  QString port;  // the rule port the halves were last split from
  bool initialised = false;
};

// One rule of the editor: position, grip, type, action, DNS, network, ports
// and delete on the first line, the match value on the second.
class RuleRow : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kHeight = 92;
  using OnChanged = std::function<void(const Rule&)>;

  explicit RuleRow(QWidget* parent = nullptr);

  // Shows `rule` at `position` (1-based). With the texts of an earlier
  // binding of the same rule id, a field is set only when its text is no
  // longer right, so typing is not disturbed.
  void bind(int position, const Rule& rule, std::shared_ptr<RuleRowTexts> texts, OnChanged onChanged,
            std::function<void()> onDelete);
  const Rule& rule() const { return m_rule; }

  QLineEdit* valueField() const { return m_value; }
  QLineEdit* startPortField() const { return m_start; }
  QLineEdit* endPortField() const { return m_end; }
  DesktopDropdown<RuleType>* typeDropdown() const { return m_type; }
  DesktopDropdown<RuleAction>* actionDropdown() const { return m_action; }
  DesktopDropdown<RuleDnsMode>* dnsDropdown() const { return m_dns; }
  DesktopDropdown<RuleNetwork>* networkDropdown() const { return m_network; }
  QToolButton* deleteButton() const { return m_delete; }
  DragGrip* grip() const { return m_grip; }

 protected:
  void changeEvent(QEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  void refresh();
  void emitChange(const RuleChanges& changes);
  void valueEdited(const QString& text);
  void updatePort();

  int m_position = 0;
  Rule m_rule;
  std::shared_ptr<RuleRowTexts> m_texts;
  // What the controls show now, to set only what a new binding changes.
  std::optional<Rule> m_shown;
  QString m_language;
  OnChanged m_onChanged;
  std::function<void()> m_onDelete;

  QLabel* m_number;
  DragGrip* m_grip;
  DesktopDropdown<RuleType>* m_type;
  DesktopDropdown<RuleAction>* m_action;
  DesktopDropdown<RuleDnsMode>* m_dns;
  DesktopDropdown<RuleNetwork>* m_network;
  QLineEdit* m_start;
  QLineEdit* m_end;
  QToolButton* m_delete;
  QLineEdit* m_value;
};

}  // namespace zelk
