#include "features/policy/views/rule_editor.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QVBoxLayout>

#include "core/i18n/desktop_locale_scope.h"
#include "core/i18n/plural_text.h"
#include "ui/theme/theme.h"
#include "ui/widgets/modal_dialog_host.h"
#include "ui/widgets/overflow_tooltip_text.h"
#include "ui/widgets/reorderable_row_list.h"

namespace zelk {

namespace {

QString ruleEditorText(const QObject* context, const char* english, const char* chinese) {
  return DesktopI18nContext::tr(context, QString::fromUtf8(english), QString::fromUtf8(chinese));
}

QPushButton* editorButton(QWidget* parent, const char* name, bool outlined) {
  auto* button = new QPushButton(parent);
  button->setObjectName(QString::fromLatin1(name));
  button->setCursor(Qt::PointingHandCursor);
  button->setStyleSheet(outlined
                            ? QStringLiteral("QPushButton { color: #3B82F6; border: 1px dashed #3B82F6;"
                                             " border-radius: 8px; padding: 8px; background: transparent; }"
                                             "QPushButton:hover { background: rgba(59,130,246,0.10); }")
                            : QStringLiteral("QPushButton { color: #3B82F6; border: none; padding: 6px 10px;"
                                             " background: transparent; }"
                                             "QPushButton:hover { background: rgba(59,130,246,0.10); }"));
  return button;
}

QLabel* plainLabel(QWidget* parent, const char* name, const QString& style) {
  auto* label = new QLabel(parent);
  label->setObjectName(QString::fromLatin1(name));
  label->setTextFormat(Qt::PlainText);
  label->setStyleSheet(style);
  return label;
}

// One line with an ellipsis: names from files may be long or hold line breaks.
QString oneLine(const QString& text) {
  QString line = text;
  line.replace(QLatin1Char('\n'), QLatin1Char(' ')).replace(QLatin1Char('\r'), QLatin1Char(' '));
  return line;
}

}  // namespace

Policy applyPolicyDetails(const Policy& policy, const std::pair<QString, QString>& details) {
  const QString name = details.first.trimmed();
  return policy.copyWith(
      {.name = name.isEmpty() ? policy.name : name, .description = details.second.trimmed()});
}

SharedResult<std::optional<std::pair<QString, QString>>> showEditPolicyDialog(const QWidget* context,
                                                                              const Policy& policy) {
  const QString objectName = QStringLiteral("edit-policy-dialog");
  auto* dialog = new QFrame;
  dialog->setObjectName(objectName);
  dialog->setStyleSheet(modalDialogStyleSheet(objectName));
  dialog->setMinimumWidth(400);
  dialog->setMaximumWidth(480);
  auto* column = new QVBoxLayout(dialog);
  column->setContentsMargins(24, 20, 24, 20);
  column->setSpacing(10);
  auto* title = plainLabel(dialog, "edit-policy-title", QStringLiteral("font-size: 16px; font-weight: 600;"));
  column->addWidget(title);
  auto* nameLabel = plainLabel(dialog, "edit-policy-name-label", QStringLiteral("color: #8A94A8;"));
  column->addWidget(nameLabel);
  auto* name = new QLineEdit(policy.name, dialog);
  name->setObjectName(QStringLiteral("edit-policy-name"));
  column->addWidget(name);
  auto* descriptionLabel =
      plainLabel(dialog, "edit-policy-description-label", QStringLiteral("color: #8A94A8;"));
  column->addWidget(descriptionLabel);
  auto* description = new QLineEdit(policy.description, dialog);
  description->setObjectName(QStringLiteral("edit-policy-description"));
  column->addWidget(description);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  auto* cancel = editorButton(dialog, "edit-policy-cancel", false);
  auto* save = new QPushButton(dialog);
  save->setObjectName(QStringLiteral("edit-policy-save"));
  save->setCursor(Qt::PointingHandCursor);
  save->setStyleSheet(
      QStringLiteral("QPushButton { color: white; background: #3B82F6; border: none;"
                     " padding: 8px 16px; border-radius: 6px; font-weight: 600; }"));
  buttons->addWidget(cancel);
  buttons->addWidget(save);
  column->addLayout(buttons);

  ModalDialogHost* host = ModalDialogHost::open(context, dialog);
  const auto tr = [host](const char* en, const char* zh) { return ruleEditorText(host, en, zh); };
  title->setText(tr("Edit policy details", "编辑策略信息"));
  dialog->setAccessibleName(title->text());
  nameLabel->setText(tr("Name", "名称"));
  name->setAccessibleName(nameLabel->text());
  descriptionLabel->setText(tr("Description (optional)", "描述（可选）"));
  description->setAccessibleName(descriptionLabel->text());
  cancel->setText(tr("Cancel", "取消"));
  cancel->setAccessibleName(cancel->text());
  save->setText(tr("Save", "保存"));
  save->setAccessibleName(save->text());
  name->setFocus(Qt::OtherFocusReason);

  SharedResult<std::optional<std::pair<QString, QString>>> answer;
  auto result = std::make_shared<std::optional<std::pair<QString, QString>>>();
  QObject::connect(save, &QPushButton::clicked, host, [host, result, name, description] {
    *result = std::pair(name->text().trimmed(), description->text().trimmed());
    host->close();
  });
  QObject::connect(cancel, &QPushButton::clicked, host, &ModalDialogHost::close);
  host->closed().onDone([answer, result]() mutable { answer.complete(*result); });
  return answer;
}

RuleEditor::RuleEditor(PolicyDraftNotifier& drafts, QWidget* parent) : QScrollArea(parent), m_drafts(drafts) {
  setObjectName(QStringLiteral("rule-editor"));
  setWidgetResizable(true);
  setFrameShape(QFrame::NoFrame);
  // A rule row's first line has fixed widths: in a small window the editor
  // scrolls sideways rather than laying the drop-downs over each other.
  setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  auto* content = new QWidget;
  content->setObjectName(QStringLiteral("rule-editor-content"));
  auto* column = new QVBoxLayout(content);
  column->setContentsMargins(20, 16, 20, 20);
  column->setSpacing(12);

  m_empty = new QWidget(content);
  m_empty->setObjectName(QStringLiteral("rule-editor-empty"));
  auto* emptyColumn = new QVBoxLayout(m_empty);
  auto* emptyIcon = new QLabel(AppTheme::icon(0xE896), m_empty);
  emptyIcon->setFont(AppTheme::iconFont(40));
  emptyIcon->setAlignment(Qt::AlignCenter);
  emptyIcon->setStyleSheet(QStringLiteral("color: #5A6478;"));
  m_emptyText = plainLabel(m_empty, "rule-editor-empty-text", QStringLiteral("color: #8A94A8;"));
  m_emptyText->setAlignment(Qt::AlignCenter);
  emptyColumn->addStretch(1);
  emptyColumn->addWidget(emptyIcon);
  emptyColumn->addWidget(m_emptyText);
  emptyColumn->addStretch(1);
  column->addWidget(m_empty, 1);

  m_body = new QWidget(content);
  auto* body = new QVBoxLayout(m_body);
  body->setContentsMargins(0, 0, 0, 0);
  body->setSpacing(12);
  auto* header = new QHBoxLayout;
  auto* titles = new QVBoxLayout;
  titles->setSpacing(4);
  m_name = new OverflowTooltipText(QString(), m_body);
  m_name->setObjectName(QStringLiteral("rule-editor-name"));
  QFont nameFont = m_name->font();
  nameFont.setPixelSize(20);
  nameFont.setBold(true);
  m_name->setFont(nameFont);
  m_name->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  m_summary = new OverflowTooltipText(QString(), m_body);
  m_summary->setObjectName(QStringLiteral("rule-editor-summary"));
  m_summary->setColor(QColor(0x8A, 0x94, 0xA8));
  m_summary->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  titles->addWidget(m_name);
  titles->addWidget(m_summary);
  header->addLayout(titles, 1);
  m_editName = editorButton(m_body, "edit-policy-name-button", false);
  m_editName->setIcon(QIcon());
  header->addWidget(m_editName, 0, Qt::AlignTop);
  body->addLayout(header);

  auto* hintBox = new QFrame(m_body);
  hintBox->setObjectName(QStringLiteral("rule-hint-box"));
  hintBox->setStyleSheet(
      QStringLiteral("#rule-hint-box { background: rgba(59,130,246,0.08);"
                     " border: 1px solid rgba(59,130,246,0.25); border-radius: 8px; }"));
  auto* hintRow = new QHBoxLayout(hintBox);
  hintRow->setContentsMargins(12, 8, 12, 8);
  auto* info = new QLabel(AppTheme::icon(0xE88E), hintBox);
  info->setFont(AppTheme::iconFont(16));
  info->setStyleSheet(QStringLiteral("color: #3B82F6;"));
  hintRow->addWidget(info, 0, Qt::AlignTop);
  m_hint = plainLabel(hintBox, "rule-hint", QStringLiteral("color: #8A94A8;"));
  m_hint->setWordWrap(true);
  hintRow->addWidget(m_hint, 1);
  body->addWidget(hintBox);

  m_listLabel = plainLabel(m_body, "rule-list-label", QStringLiteral("font-weight: 600;"));
  body->addWidget(m_listLabel);

  m_noRules = new QWidget(m_body);
  m_noRules->setObjectName(QStringLiteral("rule-editor-no-rules"));
  auto* noRules = new QVBoxLayout(m_noRules);
  auto* noRulesIcon = new QLabel(AppTheme::icon(0xE896), m_noRules);
  noRulesIcon->setFont(AppTheme::iconFont(32));
  noRulesIcon->setAlignment(Qt::AlignCenter);
  noRulesIcon->setStyleSheet(QStringLiteral("color: #5A6478;"));
  m_noRulesText = plainLabel(m_noRules, "rule-editor-no-rules-text", QStringLiteral("color: #8A94A8;"));
  m_noRulesText->setAlignment(Qt::AlignCenter);
  m_addFirst = editorButton(m_noRules, "add-first-rule", false);
  noRules->addWidget(noRulesIcon);
  noRules->addWidget(m_noRulesText);
  noRules->addWidget(m_addFirst, 0, Qt::AlignHCenter);
  body->addWidget(m_noRules);

  m_list = new ReorderableRowList(RuleRow::kHeight, 8,
                                  {[](QWidget* parent) -> QWidget* { return new RuleRow(parent); },
                                   [this](QWidget* row, int index) { bindRow(row, index); },
                                   [this](int from, int gap) { m_drafts.reorder(from, gap); },
                                   [this](int index) { return ruleIdAt(index); }},
                                  m_body);
  m_list->setObjectName(QStringLiteral("rule-list"));
  body->addWidget(m_list);
  m_addRule = editorButton(m_body, "add-rule", true);
  body->addWidget(m_addRule);
  body->addStretch(1);
  column->addWidget(m_body);
  setWidget(content);

  connect(m_addFirst, &QPushButton::clicked, this, &RuleEditor::addRule);
  connect(m_addRule, &QPushButton::clicked, this, &RuleEditor::addRule);
  connect(m_editName, &QPushButton::clicked, this, &RuleEditor::editName);
  connect(&m_drafts.state(), &StateNotifier::changed, this, &RuleEditor::rebuild);
  retranslate();
}

void RuleEditor::retranslate() {
  const auto tr = [this](const char* en, const char* zh) { return ruleEditorText(this, en, zh); };
  m_emptyText->setText(tr("Select a policy from the left", "请从左侧选择一个策略"));
  m_editName->setText(AppTheme::icon(0xE3C9) + QLatin1Char(' ') + tr("Edit name", "编辑名称"));
  m_editName->setAccessibleName(tr("Edit name", "编辑名称"));
  m_hint->setText(tr("Rules match from top to bottom and stop at the first match. Drag ☰ to reorder.",
                     "规则从上到下匹配，命中即停止。拖动 ☰ 可以调整顺序。"));
  m_listLabel->setText(tr("Rule list", "规则列表"));
  setAccessibleName(m_listLabel->text());
  m_noRulesText->setText(tr("This policy has no rules", "此策略暂无规则"));
  m_addFirst->setText(tr("Add the first rule", "添加第一条规则"));
  m_addFirst->setAccessibleName(m_addFirst->text());
  m_addRule->setText(QStringLiteral("＋ ") + tr("Add rule", "添加规则"));
  m_addRule->setAccessibleName(tr("Add rule", "添加规则"));
  rebuild();
}

void RuleEditor::changeEvent(QEvent* event) {
  QScrollArea::changeEvent(event);
  if (event->type() == QEvent::LanguageChange) retranslate();
}

std::shared_ptr<RuleRowTexts> RuleEditor::textsFor(const QString& id) {
  auto it = m_texts.find(id);
  if (it == m_texts.end()) it = m_texts.insert(id, std::make_shared<RuleRowTexts>());
  return it.value();
}

void RuleEditor::rebuild() {
  const DraftRef& draft = m_drafts.value();
  m_empty->setVisible(!draft);
  m_body->setVisible(static_cast<bool>(draft));
  if (!draft) {
    m_texts.clear();
    m_list->setCount(0);
    return;
  }
  const Policy& policy = *draft->draft;
  m_name->setText(oneLine(policy.name));
  const QString count =
      pickCount(policy.ruleCount(), QStringLiteral("{count} rule"), QStringLiteral("{count} rules"),
                DesktopLocaleScope::of(this), QStringLiteral("{count} 条规则"));
  m_summary->setText(
      oneLine(policy.description.isEmpty() ? count : policy.description + QStringLiteral(" · ") + count));
  m_noRules->setVisible(policy.rules.empty());
  m_list->setVisible(!policy.rules.empty());
  // Texts of rules that left the draft go with them; those of a rule that
  // comes back with a new id start from the rule.
  if (m_texts.size() > qsizetype(policy.rules.size())) {
    QHash<QString, std::shared_ptr<RuleRowTexts>> kept;
    for (const Rule& rule : policy.rules) {
      if (auto it = m_texts.constFind(rule.id); it != m_texts.cend()) kept.insert(rule.id, it.value());
    }
    m_texts.swap(kept);
  }
  m_list->setCount(policy.ruleCount());
}

void RuleEditor::bindRow(QWidget* widget, int index) {
  auto* row = static_cast<RuleRow*>(widget);
  const DraftRef& draft = m_drafts.value();
  if (!draft || index >= draft->draft->ruleCount()) return;
  const Rule& rule = draft->draft->rules[std::size_t(index)];
  const QString id = rule.id;
  row->bind(
      index + 1, rule, textsFor(id), [this, id](const Rule& edited) { m_drafts.updateRule(id, edited); },
      [this, id] { m_drafts.deleteRule(id); });
  // The list makes its rows as they scroll into view, so it learns their
  // width from them: the editor then scrolls sideways in a small window
  // instead of squeezing a row's fixed fields over each other.
  const int needed = row->minimumSizeHint().width();
  if (needed > m_list->minimumWidth()) m_list->setMinimumWidth(needed);
}

QString RuleEditor::ruleIdAt(int index) const {
  const DraftRef& draft = m_drafts.value();
  if (!draft || index < 0 || index >= draft->draft->ruleCount()) return {};
  return draft->draft->rules[std::size_t(index)].id;
}

RuleRow* RuleEditor::showRow(int index) {
  m_list->ensureVisible(index);
  return static_cast<RuleRow*>(m_list->rowAt(index));
}

void RuleEditor::addRule() { m_drafts.addRule(Rule(RuleType::geosite, QString(), RuleAction::proxy)); }

void RuleEditor::editName() {
  const DraftRef& draft = m_drafts.value();
  if (!draft) return;
  const Policy shown = *draft->draft;
  QPointer<RuleEditor> self(this);
  auto answer = showEditPolicyDialog(this, shown);
  answer.onDone([self, answer, shown] {
    if (self.isNull() || answer.isFailed() || !answer.get().has_value()) return;
    // The draft as it is now: only name and description change.
    const DraftRef& current = self->m_drafts.value();
    if (!current) return;
    self->m_drafts.update(applyPolicyDetails(*current->draft, *answer.get()));
  });
}

}  // namespace zelk
