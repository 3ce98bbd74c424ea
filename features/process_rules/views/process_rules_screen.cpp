#include "features/process_rules/views/process_rules_screen.h"

#include <algorithm>

#include <QDir>
#include <QEvent>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QSet>
#include <QVBoxLayout>

#include "core/api/platform_words.h"
#include "core/base/error_text.h"
#include "core/diagnostics/connection_log.h"
#include "core/i18n/desktop_locale_scope.h"
#include "core/i18n/plural_text.h"
#include "core/mihomo/user_error_text.h"
#include "features/process_rules/views/app_picker_dialog.h"
#include "ui/theme/theme.h"
#include "ui/widgets/compact_switch.h"
#include "ui/widgets/confirmation_dialog.h"
#include "ui/widgets/desktop_toolbar.h"
#include "ui/widgets/executable_icon.h"
#include "ui/widgets/file_choice.h"
#include "ui/widgets/notice_host.h"
#include "ui/widgets/overflow_tooltip_text.h"
#include "ui/widgets/plain_tooltip.h"
#include "ui/widgets/reorderable_row_list.h"
#include "ui/widgets/toolbar_button.h"

namespace zelk {

namespace {

QString processRulesText(const QObject* context, const char* english, const char* chinese) {
  return DesktopI18nContext::tr(context, QString::fromUtf8(english), QString::fromUtf8(chinese));
}

QColor actionStripe(ProcessRuleAction action) {
  switch (action) {
    case ProcessRuleAction::proxy:
      return QColor(0x22, 0xC5, 0x5E);
    case ProcessRuleAction::direct:
      return QColor(0x8A, 0x94, 0xA8);
    case ProcessRuleAction::reject:
      return QColor(0xEF, 0x44, 0x44);
  }
  return {};
}

QString processRuleOneLine(const QString& text) {
  QString line = text.left(1000);
  for (QChar& c : line) {
    if (c.category() == QChar::Other_Control || c == QChar::LineSeparator || c == QChar::ParagraphSeparator)
      c = QLatin1Char(' ');
  }
  return line;
}

}  // namespace

QString processRuleMatchTypeLabel(const QObject* context, RuleMatchType type) {
  return type == RuleMatchType::processName ? processRulesText(context, "Process name", "进程名")
                                            : processRulesText(context, "Full path", "完整路径");
}

QString processRuleActionLabel(const QObject* context, ProcessRuleAction action) {
  switch (action) {
    case ProcessRuleAction::proxy:
      return QStringLiteral("🟢 ") + processRulesText(context, "Proxy", "代理");
    case ProcessRuleAction::direct:
      return QStringLiteral("⚪ ") + processRulesText(context, "Direct", "直连");
    case ProcessRuleAction::reject:
      return QStringLiteral("🔴 ") + processRulesText(context, "Block", "屏蔽");
  }
  return {};
}

QList<DesktopDropdownOption<QString>> processRuleTargetOptions(const std::vector<QString>& nodeNames) {
  QList<DesktopDropdownOption<QString>> options;
  QSet<QString> seen;
  for (const QString& name : {QStringLiteral("Auto"), QStringLiteral("Fallback")}) {
    seen.insert(name);
    options.append({name, name});
  }
  // Nodes may share a name; one option per name (a rule stores only the name).
  for (const QString& name : nodeNames) {
    if (seen.contains(name)) continue;
    seen.insert(name);
    options.append({name, processRuleOneLine(name)});
  }
  return options;
}

ExecutableFileDialog platformExecutableFileDialog() {
  return [](QWidget* parent, const QString& filterLabel) {
    FileChoice choice{.mode = FileChoice::Mode::Open};
    if (kWindowsBuild) {
      choice.filter = filterLabel + QStringLiteral(" (*.exe)");
    } else {
      // Programs on Linux carry no extension: the dialog lists files the user may run.
      choice.filter = filterLabel + QStringLiteral(" (*)");
      choice.entries = QDir::AllDirs | QDir::Executable | QDir::NoDotAndDotDot;
    }
    return chooseFile(parent, choice);
  };
}

void recordUncaughtFailure(const SharedResult<>& operation, QWidget* owner) {
  QPointer<QWidget> shown(owner);
  operation.onDone([operation, shown] {
    if (!operation.isFailed()) return;
    ConnectionLog::instance().record(LogLevel::Error, QStringLiteral("application"),
                                     errorText(operation.error()) + QLatin1Char('\n'));
    try {
      std::rethrow_exception(operation.error());
    } catch (const ProcessRulesPushRefused& refused) {
      if (!shown.isNull() && shown->isVisible())
        NoticeHost::showNotice(shown, QString::fromStdString(refused.what()));
    } catch (...) {
    }
  });
}

ProcessRuleRow::ProcessRuleRow(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("process-rule-row"));
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(12, 6, 10, 6);
  row->setSpacing(8);
  auto* grip = new DragGrip(this);
  grip->setObjectName(QStringLiteral("process-rule-grip"));
  row->addWidget(grip);
  m_number = new QLabel(this);
  m_number->setFont(AppTheme::monoFont(12));
  m_number->setFixedWidth(28);
  m_number->setAlignment(Qt::AlignCenter);
  m_number->setStyleSheet(QStringLiteral("color: #8A94A8;"));
  row->addWidget(m_number);
  auto* frame = new QWidget(this);
  frame->setFixedSize(32, 32);
  m_icon = new ExecutableIcon(QString(), 24, frame);
  m_icon->move(4, 4);
  row->addWidget(frame);
  auto* texts = new QVBoxLayout;
  texts->setSpacing(2);
  m_name = new OverflowTooltipText(QString(), this);
  m_name->setObjectName(QStringLiteral("process-rule-name"));
  m_name->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  m_value = new OverflowTooltipText(QString(), this);
  m_value->setObjectName(QStringLiteral("process-rule-value"));
  m_value->setFont(AppTheme::monoFont(11));
  m_value->setColor(QColor(0x8A, 0x94, 0xA8));
  m_value->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  texts->addWidget(m_name);
  texts->addWidget(m_value);
  row->addLayout(texts, 1);
  m_matchType = new DesktopDropdown<RuleMatchType>(std::nullopt, {}, {}, {}, std::nullopt, 288, this);
  m_matchType->setObjectName(QStringLiteral("process-rule-match-type"));
  m_matchType->setFixedWidth(120);
  row->addWidget(m_matchType);
  m_action = new DesktopDropdown<ProcessRuleAction>(std::nullopt, {}, {}, {}, std::nullopt, 288, this);
  m_action->setObjectName(QStringLiteral("process-rule-action"));
  m_action->setFixedWidth(110);
  row->addWidget(m_action);
  m_target = new DesktopDropdown<QString>(std::nullopt, {}, {}, {}, std::nullopt, 288, this);
  m_target->setObjectName(QStringLiteral("process-rule-target"));
  m_target->setFixedWidth(150);
  row->addWidget(m_target);
  m_enabled = new CompactSwitch(false, {}, this);
  m_enabled->setObjectName(QStringLiteral("process-rule-enabled"));
  row->addWidget(m_enabled);
  m_delete = new QToolButton(this);
  m_delete->setObjectName(QStringLiteral("process-rule-delete"));
  m_delete->setText(AppTheme::icon(0xE872));
  m_delete->setFont(AppTheme::iconFont(18));
  m_delete->setAutoRaise(true);
  m_delete->setCursor(Qt::PointingHandCursor);
  m_delete->setStyleSheet(
      QStringLiteral("QToolButton { color: #8A94A8; border: none; }"
                     "QToolButton:hover { color: #EF4444; }"));
  row->addWidget(m_delete);
  connect(m_delete, &QToolButton::clicked, this, [this] {
    const auto onDelete = m_callbacks.onDelete;
    if (onDelete) onDelete();
  });
}

void ProcessRuleRow::bind(int position, const ProcessRule& rule, const std::optional<QString>& iconPath,
                          const QList<DesktopDropdownOption<QString>>& targets, Callbacks callbacks) {
  // Rows are rebound on every scroll and list change: only what differs from
  // the last binding is set again (a target menu holds a thousand options).
  const std::optional<ProcessRule> before = m_rule;
  const QString language = DesktopLocaleScope::of(this);
  const bool relabel = language != m_language || !before;
  m_language = language;
  // The kept copy pins the options' storage, so the same data means the same options.
  const bool sameTargets = m_targets.constData() == targets.constData() && m_targets.size() == targets.size();
  m_targets = targets;
  m_rule = rule;
  m_callbacks = std::move(callbacks);
  m_number->setText(QString::number(position));
  const QString icon = iconPath.value_or(QString());
  if (icon != m_iconPath || m_icon->property("bound").isNull()) {
    m_iconPath = icon;
    m_icon->setProperty("bound", true);
    m_icon->setIconPath(icon);
  }
  const QString name = processRuleOneLine(rule.appName.isEmpty() ? rule.matchValue : rule.appName);
  if (m_name->text() != name) {
    m_name->setText(name);
    m_name->setAccessibleName(name);
  }
  const QString value = processRuleOneLine(rule.matchValue);
  if (m_value->text() != value) m_value->setText(value);
  if (relabel) {
    m_matchType->setAccessibleName(processRulesText(this, "Match method", "匹配方式"));
    m_action->setAccessibleName(processRulesText(this, "Action", "动作"));
    m_target->setAccessibleName(processRulesText(this, "Target node", "目标节点"));
    m_enabled->setAccessibleName(processRulesText(this, "Enabled", "已启用"));
    m_delete->setToolTip(processRulesText(this, "Delete", "删除"));
    m_delete->setAccessibleName(m_delete->toolTip());
    m_enabled->setOnChanged([this](bool) {
      const auto onToggle = m_callbacks.onToggle;
      if (onToggle) onToggle();
    });
  }
  if (relabel || before->matchType != rule.matchType) {
    QList<DesktopDropdownOption<RuleMatchType>> types;
    for (RuleMatchType t : {RuleMatchType::processName, RuleMatchType::processPath})
      types.append({t, processRuleMatchTypeLabel(this, t)});
    m_matchType->setState(rule.matchType, types,
                          [this](const RuleMatchType& t) { change({.matchType = t}); });
  }
  const bool actionChanged = relabel || before->action != rule.action;
  if (actionChanged) {
    QList<DesktopDropdownOption<ProcessRuleAction>> actions;
    for (ProcessRuleAction a :
         {ProcessRuleAction::proxy, ProcessRuleAction::direct, ProcessRuleAction::reject})
      actions.append({a, processRuleActionLabel(this, a)});
    m_action->setState(rule.action, actions, [this](const ProcessRuleAction& a) {
      ProcessRuleChanges changes{.action = a};
      changes.clearTargetProxy = a != ProcessRuleAction::proxy;
      change(changes);
    });
  }
  const bool isProxy = rule.action == ProcessRuleAction::proxy;
  if (actionChanged || !sameTargets || before->targetProxy != rule.targetProxy) {
    // A target deleted or renamed since (a subscription refresh does both):
    // the connection leaves the rule out, and the row says so.
    const QString wanted = rule.targetProxy.value_or(QString()).trimmed();
    const bool broken =
        isProxy && !wanted.isEmpty() && !targets.isEmpty() &&
        std::none_of(targets.begin(), targets.end(),
                     [&](const DesktopDropdownOption<QString>& o) { return o.value.trimmed() == wanted; });
    DesktopDropdownDecoration decoration;
    QString reason;
    if (broken) {
      reason = processRulesText(this, "Target {target} no longer exists: the connection leaves this rule out",
                                "目标 {target} 已不存在：连接时不使用此规则")
                   .replace(QStringLiteral("{target}"), wanted);
      decoration.hintText = QStringLiteral("\u26A0 ") + reason;
      decoration.hintStyle = DesktopDropdownTextStyle{.color = AppTheme::shared().colors.error};
    } else {
      decoration.hintText =
          isProxy ? processRulesText(this, "Select a proxy target", "选择代理目标") : QStringLiteral("—");
    }
    m_target->setDecoration(decoration);
    m_target->setAccessibleName(processRulesText(this, "Target node", "目标节点"));
    m_target->setAccessibleDescription(reason);
    setPlainToolTip(m_target, reason);
    if (isProxy) {
      m_target->setState(broken ? std::optional<QString>() : rule.targetProxy, targets,
                         [this](const QString& t) { change({.targetProxy = t}); });
    } else {
      m_target->setState(std::nullopt, targets, {});
    }
  }
  m_enabled->setValue(rule.enabled);
  if (rule.enabled) {
    if (graphicsEffect() != nullptr) setGraphicsEffect(nullptr);
  } else if (graphicsEffect() == nullptr) {
    auto* effect = new QGraphicsOpacityEffect(this);
    effect->setOpacity(0.45);
    setGraphicsEffect(effect);
  }
  if (!before || before->action != rule.action) update();
}

double ProcessRuleRow::opacity() const {
  auto* effect = qobject_cast<QGraphicsOpacityEffect*>(graphicsEffect());
  return effect != nullptr ? effect->opacity() : 1.0;
}

void ProcessRuleRow::change(const ProcessRuleChanges& changes) {
  if (!m_rule) return;
  const auto onChanged = m_callbacks.onChanged;
  if (onChanged) onChanged(m_rule->copyWith(changes));
}

void ProcessRuleRow::paintEvent(QPaintEvent*) {
  if (!m_rule) return;
  QPainter painter(this);
  const QRect stripe =
      layoutDirection() == Qt::RightToLeft ? QRect(width() - 4, 0, 4, height()) : QRect(0, 0, 4, height());
  painter.fillRect(stripe, actionStripe(m_rule->action));
  painter.fillRect(QRect(0, height() - 1, width(), 1), AppTheme::shared().colors.divider);
}

ProcessRulesScreen::ProcessRulesScreen(ProcessRulesScreenInputs inputs, QWidget* parent)
    : QWidget(parent), m_in(std::move(inputs)) {
  setObjectName(QStringLiteral("process-rules-page"));
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);

  m_switchPill = new QFrame(this);
  m_switchPill->setObjectName(QStringLiteral("process-rules-master"));
  auto* pill = new QHBoxLayout(m_switchPill);
  pill->setContentsMargins(10, 2, 6, 2);
  pill->setSpacing(6);
  m_switchText = new QLabel(m_switchPill);
  m_switchText->setObjectName(QStringLiteral("process-rules-master-text"));
  pill->addWidget(m_switchText);
  m_switch = new CompactSwitch(false, {}, m_switchPill);
  m_switch->setObjectName(QStringLiteral("process-rules-master-switch"));
  pill->addWidget(m_switch);
  m_add = new ToolbarButton(QString(), 0xE145, [this] { openPicker(); });
  m_add->setObjectName(QStringLiteral("process-rules-add"));
  m_toolbar = new DesktopToolbar(QString(), FeatureHelpTopic::processRules, {m_switchPill, m_add}, this);
  m_toolbar->setObjectName(QStringLiteral("pageToolbar"));
  column->addWidget(m_toolbar);

  auto* scroll = new QScrollArea(this);
  scroll->setObjectName(QStringLiteral("process-rules-scroll"));
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setWidgetResizable(true);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  auto* content = new QWidget;
  auto* body = new QVBoxLayout(content);
  body->setContentsMargins(20, 16, 20, 20);
  body->setSpacing(14);
  auto* intro = new QFrame(content);
  intro->setObjectName(QStringLiteral("process-rules-intro"));
  intro->setStyleSheet(
      QStringLiteral("#process-rules-intro { background: rgba(59,130,246,0.08);"
                     " border: 1px solid rgba(59,130,246,0.25); border-radius: 10px; }"));
  auto* introColumn = new QVBoxLayout(intro);
  introColumn->setContentsMargins(14, 12, 14, 12);
  m_introTitle = new QLabel(intro);
  m_introTitle->setStyleSheet(QStringLiteral("font-weight: 600;"));
  m_introTitle->setWordWrap(true);
  m_introText = new QLabel(intro);
  m_introText->setObjectName(QStringLiteral("process-rules-intro-text"));
  m_introText->setTextFormat(Qt::PlainText);
  m_introText->setWordWrap(true);
  m_introText->setStyleSheet(QStringLiteral("color: #8A94A8;"));
  introColumn->addWidget(m_introTitle);
  introColumn->addWidget(m_introText);
  body->addWidget(intro);

  m_empty = new QWidget(content);
  m_empty->setObjectName(QStringLiteral("process-rules-empty"));
  auto* empty = new QVBoxLayout(m_empty);
  m_emptyTitle = new QLabel(m_empty);
  m_emptyTitle->setAlignment(Qt::AlignCenter);
  m_emptyTitle->setStyleSheet(QStringLiteral("font-size: 15px; font-weight: 600;"));
  m_emptyText = new QLabel(m_empty);
  m_emptyText->setAlignment(Qt::AlignCenter);
  m_emptyText->setWordWrap(true);
  m_emptyText->setStyleSheet(QStringLiteral("color: #8A94A8;"));
  m_addFirst = new QPushButton(m_empty);
  m_addFirst->setObjectName(QStringLiteral("process-rules-add-first"));
  m_addFirst->setCursor(Qt::PointingHandCursor);
  m_addFirst->setStyleSheet(
      QStringLiteral("QPushButton { color: white; background: #3B82F6; border: none;"
                     " padding: 8px 16px; border-radius: 6px; }"));
  connect(m_addFirst, &QPushButton::clicked, this, [this] { openPicker(); });
  empty->addSpacing(40);
  empty->addWidget(m_emptyTitle);
  empty->addWidget(m_emptyText);
  empty->addWidget(m_addFirst, 0, Qt::AlignHCenter);
  body->addWidget(m_empty);

  m_listFrame = new QFrame(content);
  m_listFrame->setObjectName(QStringLiteral("process-rules-list-frame"));
  m_listFrame->setStyleSheet(
      QStringLiteral("#process-rules-list-frame { border: 1px solid #262C3A; border-radius: 10px; }"));
  auto* frame = new QVBoxLayout(m_listFrame);
  frame->setContentsMargins(1, 1, 1, 1);
  m_list = new ReorderableRowList(
      ProcessRuleRow::kHeight, 0,
      {[](QWidget* parent) -> QWidget* { return new ProcessRuleRow(parent); },
       [this](QWidget* row, int index) { bindRow(row, index); },
       [this](int from, int gap) { recordUncaughtFailure(m_in.state.rules().reorder(from, gap), this); },
       [this](int index) {
         const std::vector<ProcessRule>& rules = m_in.state.rules().value();
         return index >= 0 && index < int(rules.size()) ? rules[std::size_t(index)].id : QString();
       }},
      m_listFrame);
  m_list->setObjectName(QStringLiteral("process-rules-list"));
  frame->addWidget(m_list);
  body->addWidget(m_listFrame);
  body->addStretch(1);
  scroll->setWidget(content);
  column->addWidget(scroll, 1);

  connect(&m_in.state.rules().state(), &StateNotifier::changed, this, &ProcessRulesScreen::rebuild);
  connect(&m_in.state.enabled().state(), &StateNotifier::changed, this, &ProcessRulesScreen::refreshSwitch);
  if (m_in.icons != nullptr)
    connect(m_in.icons, &StateNotifier::changed, this, [this] { m_list->rebindAll(); });
  if (m_in.targets.changed != nullptr) {
    connect(m_in.targets.changed, &StateNotifier::changed, this, [this] {
      m_targetOptions = processRuleTargetOptions(m_in.targets.nodeNames ? m_in.targets.nodeNames()
                                                                        : std::vector<QString>());
      m_list->rebindAll();
    });
  }
  m_targetOptions =
      processRuleTargetOptions(m_in.targets.nodeNames ? m_in.targets.nodeNames() : std::vector<QString>());
  rebuild();
}

QString ProcessRulesScreen::text(const char* english, const char* chinese) const {
  return processRulesText(this, english, chinese);
}

void ProcessRulesScreen::rebuild() {
  const auto tr = [this](const char* en, const char* zh) { return text(en, zh); };
  const std::vector<ProcessRule>& rules = m_in.state.rules().value();
  m_toolbar->setTitle(DesktopI18nContext::trKey(this, QStringLiteral("nav.processRules")));
  if (auto* scroll = findChild<QScrollArea*>(QStringLiteral("process-rules-scroll")))
    scroll->setAccessibleName(DesktopI18nContext::trKey(this, QStringLiteral("nav.processRules")));
  m_add->setLabel(tr("Add rule", "添加规则"));
  m_introTitle->setText(tr("Process rules override the current policy", "进程规则作为当前策略的优先覆盖"));
  m_introText->setText(
      tr("Proxy, Direct, or Block only overrides matched apps; unmatched apps continue with the "
         "current policy. Total:",
         "代理 / 直连 / 屏蔽只覆盖命中的应用；未匹配应用继续使用当前策略。当前共") +
      QLatin1Char(' ') +
      pickCount(qint64(rules.size()), QStringLiteral("{count} rule."), QStringLiteral("{count} rules."),
                DesktopLocaleScope::of(this), QStringLiteral("{count} 条规则。")) +
      QLatin1Char('\n') +
      tr("Example: Chrome → Proxy (HK); WeChat → Direct; ad monitor → Block.",
         "例：Chrome → 代理（HK 节点）；微信 → 直连；广告监控 → 屏蔽。"));
  m_emptyTitle->setText(tr("No process rules", "暂无进程规则"));
  m_emptyText->setText(tr("Select an app and configure Proxy, Direct, or Block",
                          "点击「添加规则」选择应用并配置代理 / 直连 / 屏蔽"));
  m_addFirst->setText(tr("Add the first rule", "添加第一条规则"));
  m_addFirst->setAccessibleName(m_addFirst->text());
  m_empty->setVisible(rules.empty());
  m_listFrame->setVisible(!rules.empty());
  m_list->setCount(static_cast<int>(rules.size()));
  refreshSwitch();
}

void ProcessRulesScreen::refreshSwitch() {
  const bool on = m_in.state.enabled().value();
  const bool hasRules = !m_in.state.rules().value().empty();
  m_switchText->setText(on ? text("Enabled", "已启用") : text("Disabled", "未启用"));
  m_switchPill->setStyleSheet(
      on ? QStringLiteral("#process-rules-master { border: 1px solid #3B82F6; border-radius: 14px;"
                          " background: rgba(59,130,246,0.12); } QLabel { color: #3B82F6; }")
         : QStringLiteral("#process-rules-master { border: 1px solid #262C3A; border-radius: 14px; }"
                          " QLabel { color: #8A94A8; }"));
  m_switch->setValue(on);
  m_switch->setAccessibleName(DesktopI18nContext::trKey(this, QStringLiteral("nav.processRules")));
  if (hasRules && !m_busy) {
    m_switch->setOnChanged([this](bool value) { setEnabled(value); });
  } else {
    m_switch->setOnChanged({});
  }
  m_switch->setToolTip(
      hasRules ? QString() : DesktopI18nContext::trKey(this, QStringLiteral("processRules.requireRule")));
}

void ProcessRulesScreen::bindRow(QWidget* widget, int index) {
  auto* row = static_cast<ProcessRuleRow*>(widget);
  const std::vector<ProcessRule>& rules = m_in.state.rules().value();
  if (index < 0 || index >= int(rules.size())) return;
  const ProcessRule& rule = rules[std::size_t(index)];
  std::optional<QString> icon = rule.iconPath;
  if (m_in.icons != nullptr && m_in.icons->value().hasData()) {
    const auto& map = m_in.icons->value().value();
    if (auto it = map.constFind(rule.id); it != map.cend()) icon = it.value();
  }
  const QString id = rule.id;
  QPointer<ProcessRulesScreen> self(this);
  row->bind(index + 1, rule, icon, m_targetOptions,
            {[self](const ProcessRule& edited) {
               if (self) self->editRule(edited);
             },
             [self, rule] {
               if (self) self->confirmDelete(rule);
             },
             [self, id] {
               if (self) recordUncaughtFailure(self->m_in.state.rules().toggleEnabled(id), self);
             }});
}

void ProcessRulesScreen::editRule(const ProcessRule& edited) {
  // The store would refuse a value that breaks the core's rule line (a node
  // name with a comma); the user sees why instead of a silent log entry.
  if (const std::optional<QString> error = edited.validationError()) {
    NoticeHost::showNotice(this, *error);
    m_list->rebindAll();
    return;
  }
  recordUncaughtFailure(m_in.state.rules().update(edited), this);
}

SharedResult<> ProcessRulesScreen::confirmDelete(const ProcessRule& rule) {
  const QString name = processRuleOneLine(rule.appName.isEmpty() ? rule.matchValue : rule.appName);
  SharedResult<bool> answer = showConfirmation(
      this, {text("Delete rule", "删除规则"),
             text("Delete", "确定要删除") + QStringLiteral(" 「") + name + QStringLiteral("」?"),
             text("Delete", "删除")});
  SharedResult<> done;
  QPointer<ProcessRulesScreen> self(this);
  const QString id = rule.id;
  answer.onDone([self, answer, done, id]() mutable {
    if (!answer.isFailed() && answer.get() && self)
      recordUncaughtFailure(self->m_in.state.rules().remove(id), self);
    done.complete();
  });
  return done;
}

SharedResult<> ProcessRulesScreen::openPicker() {
  return showAppPickerDialog(this, {m_in.state.rules(), m_in.scan, m_in.targets, m_in.browse});
}

ProcessRuleRow* ProcessRulesScreen::showRow(int index) {
  m_list->ensureVisible(index);
  return static_cast<ProcessRuleRow*>(m_list->rowAt(index));
}

SharedResult<> ProcessRulesScreen::setEnabled(bool enabled) {
  if (m_busy) return SharedResult<>::completed();
  return SharedResult<>::run(setEnabledRun(this, enabled));
}

QCoro::Task<> ProcessRulesScreen::setEnabledRun(QPointer<ProcessRulesScreen> self, bool enabled) {
  self->m_busy = true;
  self->refreshSwitch();
  ProcessRulesState* state = &self->m_in.state;
  const auto reconfigure = self->m_in.reconfigureIfConnected;
  const bool previous = state->enabled().value();
  std::exception_ptr failure;
  try {
    SharedResult<> stored = state->setEnabled(enabled);
    co_await stored;
    if (reconfigure) {
      SharedResult<> applied = reconfigure();
      co_await applied;
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    const bool back = previous && !state->rules().value().empty();
    std::exception_ptr rollbackFailure;
    try {
      SharedResult<> rolledBack = state->enabled().setEnabled(back, !state->rules().value().empty());
      co_await rolledBack;
    } catch (...) {
      rollbackFailure = std::current_exception();
    }
    if (rollbackFailure) {
      if (self) {
        self->m_busy = false;
        self->refreshSwitch();
      }
      recordUncaughtFailure(SharedResult<>::failed(rollbackFailure));
      co_return;
    }
    if (!self.isNull() && self->isVisible()) NoticeHost::showNotice(self, userErrorText(failure));
  }
  if (self) {
    self->m_busy = false;
    self->refreshSwitch();
  }
}

void ProcessRulesScreen::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() == QEvent::LanguageChange) {
    rebuild();
    m_list->rebindAll();
  }
}

}  // namespace zelk
