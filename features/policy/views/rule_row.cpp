#include "features/policy/views/rule_row.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPainter>
#include <QRegularExpressionValidator>
#include <QStyle>
#include <QStyleOptionFrame>
#include <QVBoxLayout>

#include "core/api/platform_words.h"
#include "core/i18n/desktop_locale_scope.h"
#include "ui/theme/theme.h"
#include "ui/widgets/cached_painting.h"
#include "ui/widgets/reorderable_row_list.h"

namespace zelk {

namespace {

QString ruleRowText(const QObject* context, const char* english, const char* chinese) {
  return DesktopI18nContext::tr(context, QString::fromUtf8(english), QString::fromUtf8(chinese));
}

// A pasted tab or line break would make a rule the configuration leaves out
// while the editor still shows it; such characters never reach the value.
QString withoutControlCharacters(const QString& text) {
  if (!containsControlCharacter(text)) return text;
  QString kept;
  kept.reserve(text.size());
  for (const QChar c : text) {
    if (!containsControlCharacter(QStringView(&c, 1))) kept.append(c);
  }
  return kept;
}

void setTextIfDifferent(QLineEdit* field, const QString& text) {
  if (field->text() != text) field->setText(text);
}

constexpr int kPortFieldWidth = 68;

// A port field is 68 wide, wider where its hint needs it: "Start port" in
// Russian or German does not fit in 68 and would show cut.
void fitPortField(QLineEdit* field) {
  field->ensurePolished();
  QStyleOptionFrame option;
  option.initFrom(field);
  option.lineWidth = field->style()->pixelMetric(QStyle::PM_DefaultFrameWidth, &option, field);
  const QSize text(field->fontMetrics().horizontalAdvance(field->placeholderText()) + 1,
                   field->fontMetrics().height());
  const QMargins margins = field->textMargins();
  // The frame, the style's padding and the field's own two-pixel margins.
  const int needed = field->style()->sizeFromContents(QStyle::CT_LineEdit, &option, text, field).width() +
                     margins.left() + margins.right() + 4;
  field->setFixedWidth(qMax(kPortFieldWidth, needed));
}

QLineEdit* portField(QWidget* parent, const char* name) {
  auto* field = new QLineEdit(parent);
  field->setObjectName(QString::fromLatin1(name));
  field->setFixedWidth(kPortFieldWidth);
  field->setAlignment(Qt::AlignCenter);
  field->setMaxLength(5);
  field->setStyleSheet(QStringLiteral("QLineEdit { padding: 0 2px; font-size: 11px; }"));
  static const QRegularExpression digits(QStringLiteral("[0-9]{0,5}"));
  field->setValidator(new QRegularExpressionValidator(digits, field));
  return field;
}

}  // namespace

std::pair<QString, QString> splitRulePort(const QString& port) {
  const QString first = port.section(QLatin1Char(','), 0, 0).trimmed();
  const qsizetype hyphen = first.indexOf(QLatin1Char('-'));
  if (hyphen < 0) return {first, QString()};
  return {first.left(hyphen).trimmed(), first.mid(hyphen + 1).trimmed()};
}

QString joinRulePort(const QString& start, const QString& end) {
  const QString s = start.trimmed();
  const QString e = end.trimmed();
  if (s.isEmpty()) return {};
  if (e.isEmpty()) return s;
  return s + QLatin1Char('-') + e;
}

QString ruleTypeLabel(const QObject* context, RuleType type) {
  switch (type) {
    case RuleType::geosite:
      return QStringLiteral("GeoSite");
    case RuleType::geoip:
      return QStringLiteral("GeoIP");
    case RuleType::domain:
      return ruleRowText(context, "Domain", "域名");
    case RuleType::ip:
      return QStringLiteral("IP");
    case RuleType::process:
      return ruleRowText(context, "Process", "进程");
    case RuleType::match:
      return ruleRowText(context, "Default", "默认");
  }
  return {};
}

QString ruleActionLabel(const QObject* context, RuleAction action) {
  switch (action) {
    case RuleAction::proxy:
      return ruleRowText(context, "Proxy", "代理");
    case RuleAction::direct:
      return ruleRowText(context, "Direct", "直连");
    case RuleAction::block:
      return ruleRowText(context, "Block", "屏蔽");
  }
  return {};
}

QString ruleDnsModeLabel(const QObject* context, RuleDnsMode mode) {
  switch (mode) {
    case RuleDnsMode::automatic:
      return ruleRowText(context, "DNS", "解析设置");
    case RuleDnsMode::china:
      return ruleRowText(context, "China DNS", "国内 DNS");
    case RuleDnsMode::foreign:
      return ruleRowText(context, "Foreign DNS", "国外 DNS");
  }
  return {};
}

QString ruleNetworkLabel(const QObject* context, RuleNetwork network) {
  switch (network) {
    case RuleNetwork::any:
      return ruleRowText(context, "Protocol", "协议");
    case RuleNetwork::tcp:
      return QStringLiteral("TCP");
    case RuleNetwork::udp:
      return QStringLiteral("UDP");
  }
  return {};
}

QString ruleTypeDescription(const QObject* context, RuleType type) {
  const auto tr = [context](const char* en, const char* zh) { return ruleRowText(context, en, zh); };
  switch (type) {
    case RuleType::geosite:
      return tr("Categories separated by commas (e.g. google,youtube,netflix)",
                "分类名，逗号分隔（如 google,youtube,netflix）");
    case RuleType::geoip:
      return tr("Country codes separated by commas (e.g. cn,private,telegram)",
                "国家代码，逗号分隔（如 cn,private,telegram）");
    case RuleType::domain:
      return tr("Domains: ", "域名：") + QStringLiteral("example.com / full:www.example.com / regexp:\\.cn$");
    case RuleType::ip:
      return tr("IP or CIDR values separated by commas (e.g. 8.8.8.8,1.1.1.0/24)",
                "IP 或 CIDR，逗号分隔（如 8.8.8.8,1.1.1.0/24）");
    case RuleType::process:
      return kWindowsBuild
                 ? tr("Process name or full path (e.g. chrome.exe)", "进程名或完整路径（如 chrome.exe）")
                 : tr("Process name or full path (e.g. firefox or /usr/lib/firefox/firefox)",
                      "进程名或完整路径（如 firefox 或 /usr/lib/firefox/firefox）");
    case RuleType::match:
      return tr("Match all remaining traffic", "兜底匹配所有未命中的流量");
  }
  return {};
}

QList<RuleType> ruleTypeChoices(RuleType current) {
  QList<RuleType> choices = {RuleType::geosite, RuleType::geoip, RuleType::domain, RuleType::ip};
  if (current == RuleType::process) choices << RuleType::process;
  if (current == RuleType::match) choices << RuleType::match;
  return choices;
}

RuleRow::RuleRow(QWidget* parent) : QWidget(parent), m_rule(RuleType::geosite, QString(), RuleAction::proxy) {
  setObjectName(QStringLiteral("rule-row"));
  setAttribute(Qt::WA_StyledBackground, false);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(10, 8, 10, 8);
  column->setSpacing(6);
  auto* first = new QHBoxLayout;
  first->setSpacing(6);
  m_number = new QLabel(this);
  m_number->setObjectName(QStringLiteral("rule-number"));
  m_number->setFixedWidth(28);
  m_number->setAlignment(Qt::AlignCenter);
  m_number->setFont(AppTheme::monoFont(12));
  m_number->setStyleSheet(QStringLiteral("color: #8A94A8;"));
  first->addWidget(m_number);
  m_grip = new DragGrip(this);
  m_grip->setObjectName(QStringLiteral("rule-grip"));
  first->addWidget(m_grip);
  const DesktopDropdownTextStyle compact{.size = 12};
  m_type = new DesktopDropdown<RuleType>(std::nullopt, {}, {}, {}, compact, 288, this);
  m_type->setObjectName(QStringLiteral("rule-type"));
  m_type->setFixedWidth(96);
  first->addWidget(m_type);
  m_action = new DesktopDropdown<RuleAction>(std::nullopt, {}, {}, {}, compact, 288, this);
  m_action->setObjectName(QStringLiteral("rule-action"));
  m_action->setFixedWidth(84);
  first->addWidget(m_action);
  m_dns = new DesktopDropdown<RuleDnsMode>(std::nullopt, {}, {}, {}, compact, 288, this);
  m_dns->setObjectName(QStringLiteral("rule-dns"));
  m_dns->setFixedWidth(96);
  first->addWidget(m_dns);
  m_network = new DesktopDropdown<RuleNetwork>(std::nullopt, {}, {}, {}, compact, 288, this);
  m_network->setObjectName(QStringLiteral("rule-network"));
  m_network->setFixedWidth(74);
  first->addWidget(m_network);
  m_start = portField(this, "rule-start-port");
  first->addWidget(m_start);
  auto* dash = new QLabel(QStringLiteral("-"), this);
  dash->setStyleSheet(QStringLiteral("color: #5A6478;"));
  first->addWidget(dash);
  m_end = portField(this, "rule-end-port");
  first->addWidget(m_end);
  first->addStretch(1);
  DesktopDropdownDecoration tight;
  tight.contentPadding = QMargins(8, 0, 4, 0);
  for (DesktopDropdownBase* dropdown :
       {static_cast<DesktopDropdownBase*>(m_type), static_cast<DesktopDropdownBase*>(m_action),
        static_cast<DesktopDropdownBase*>(m_dns), static_cast<DesktopDropdownBase*>(m_network)})
    dropdown->setDecoration(tight);
  m_delete = new QToolButton(this);
  m_delete->setObjectName(QStringLiteral("rule-delete"));
  m_delete->setText(AppTheme::icon(0xE872));
  m_delete->setFont(AppTheme::iconFont(18));
  m_delete->setCursor(Qt::PointingHandCursor);
  m_delete->setAutoRaise(true);
  m_delete->setStyleSheet(QStringLiteral("QToolButton { color: #EF4444; border: none; }"));
  first->addWidget(m_delete);
  column->addLayout(first);
  auto* second = new QHBoxLayout;
  second->setContentsMargins(54, 0, 0, 0);
  m_value = new QLineEdit(this);
  m_value->setObjectName(QStringLiteral("rule-value"));
  m_value->setFont(AppTheme::monoFont(12));
  second->addWidget(m_value);
  column->addLayout(second);

  connect(m_value, &QLineEdit::textEdited, this, &RuleRow::valueEdited);
  connect(m_start, &QLineEdit::textEdited, this, [this] { updatePort(); });
  connect(m_end, &QLineEdit::textEdited, this, [this] { updatePort(); });
  connect(m_delete, &QToolButton::clicked, this, [this] {
    const auto onDelete = m_onDelete;  // the owner may rebind this row inside the call
    if (onDelete) onDelete();
  });
}

void RuleRow::bind(int position, const Rule& rule, std::shared_ptr<RuleRowTexts> texts, OnChanged onChanged,
                   std::function<void()> onDelete) {
  if (!texts) texts = std::make_shared<RuleRowTexts>();
  m_position = position;
  m_rule = rule;
  m_texts = std::move(texts);
  m_onChanged = std::move(onChanged);
  m_onDelete = std::move(onDelete);
  RuleRowTexts& t = *m_texts;
  if (!t.initialised) {
    t.initialised = true;
    t.value = rule.value;
    std::tie(t.start, t.end) = splitRulePort(rule.port);
    t.port = rule.port;
  } else {
    if (t.value != rule.value) t.value = rule.value;
    if (t.port != rule.port) {
      std::tie(t.start, t.end) = splitRulePort(rule.port);
      t.port = rule.port;
    }
  }
  setTextIfDifferent(m_value, t.value);
  setTextIfDifferent(m_start, t.start);
  setTextIfDifferent(m_end, t.end);
  refresh();
}

void RuleRow::refresh() {
  const RuleType type = m_rule.type;
  const bool isMatch = type == RuleType::match;
  const bool dnsEnabled = type == RuleType::geosite || type == RuleType::domain;
  m_number->setText(QString::number(m_position));
  // Rows are rebound on every scroll and keystroke: only what changed since
  // the last binding is set again (a drop-down rebuilds its rows, a style
  // sheet polishes the field anew).
  const QString language = DesktopLocaleScope::of(this);
  const bool relabel = language != m_language;
  m_language = language;
  const bool typeChanged = relabel || !m_shown || m_shown->type != type;
  if (relabel) {
    m_grip->setToolTip(ruleRowText(this, "Drag to reorder", "拖动排序"));
    m_grip->setAccessibleName(m_grip->toolTip());
    m_type->setAccessibleName(ruleRowText(this, "Rule type", "规则类型"));
    m_action->setAccessibleName(ruleRowText(this, "Action", "动作"));
    m_dns->setAccessibleName(ruleDnsModeLabel(this, RuleDnsMode::automatic));
    m_network->setAccessibleName(ruleNetworkLabel(this, RuleNetwork::any));
    m_start->setPlaceholderText(ruleRowText(this, "Start port", "起始端口"));
    m_end->setPlaceholderText(ruleRowText(this, "End port", "结束端口"));
    m_start->setAccessibleName(m_start->placeholderText());
    m_end->setAccessibleName(m_end->placeholderText());
    fitPortField(m_start);
    fitPortField(m_end);
    m_value->setAccessibleName(ruleRowText(this, "Match value", "匹配值"));
    m_delete->setToolTip(ruleRowText(this, "Delete", "删除"));
    m_delete->setAccessibleName(m_delete->toolTip());
  }
  if (typeChanged) {
    QList<DesktopDropdownOption<RuleType>> types;
    for (RuleType choice : ruleTypeChoices(type)) types.append({choice, ruleTypeLabel(this, choice)});
    m_type->setState(type, types, [this](const RuleType& t) { emitChange({.type = t}); });
    m_start->setEnabled(!isMatch);
    m_end->setEnabled(!isMatch);
    m_value->setEnabled(!isMatch);
    m_value->setPlaceholderText(ruleTypeDescription(this, type));
    m_value->setStyleSheet(isMatch ? QStringLiteral("color: #5A6478;") : QString());
  }
  if (relabel || !m_shown || m_shown->action != m_rule.action) {
    QList<DesktopDropdownOption<RuleAction>> actions;
    for (RuleAction a : {RuleAction::proxy, RuleAction::direct, RuleAction::block})
      actions.append({a, ruleActionLabel(this, a)});
    m_action->setState(m_rule.action, actions, [this](const RuleAction& a) { emitChange({.action = a}); });
  }
  if (typeChanged || m_shown->dnsMode != m_rule.dnsMode) {
    QList<DesktopDropdownOption<RuleDnsMode>> modes;
    for (RuleDnsMode m : {RuleDnsMode::automatic, RuleDnsMode::china, RuleDnsMode::foreign})
      modes.append({m, ruleDnsModeLabel(this, m)});
    if (dnsEnabled) {
      m_dns->setState(m_rule.dnsMode, modes, [this](const RuleDnsMode& m) { emitChange({.dnsMode = m}); });
    } else {
      m_dns->setState(RuleDnsMode::automatic, modes, {});
    }
  }
  if (typeChanged || m_shown->network != m_rule.network) {
    QList<DesktopDropdownOption<RuleNetwork>> networks;
    for (RuleNetwork n : {RuleNetwork::any, RuleNetwork::tcp, RuleNetwork::udp})
      networks.append({n, ruleNetworkLabel(this, n)});
    if (!isMatch) {
      m_network->setState(m_rule.network, networks,
                          [this](const RuleNetwork& n) { emitChange({.network = n}); });
    } else {
      m_network->setState(RuleNetwork::any, networks, {});
    }
  }
  m_shown = m_rule;
}

void RuleRow::emitChange(const RuleChanges& changes) {
  const OnChanged onChanged = m_onChanged;
  if (onChanged) onChanged(m_rule.copyWith(changes));
}

void RuleRow::valueEdited(const QString& typed) {
  const QString text = withoutControlCharacters(typed);
  if (text != typed) {
    const int cursor = std::min<int>(m_value->cursorPosition(), int(text.size()));
    m_value->setText(text);
    m_value->setCursorPosition(cursor);
  }
  if (m_texts) m_texts->value = text;
  emitChange({.value = text});
}

void RuleRow::updatePort() {
  if (m_texts) {
    m_texts->start = m_start->text();
    m_texts->end = m_end->text();
  }
  emitChange({.port = joinRulePort(m_start->text(), m_end->text())});
}

void RuleRow::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() == QEvent::LanguageChange) {
    m_language.clear();
    refresh();
  }
}

void RuleRow::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  const AppColors& colors = AppTheme::shared().colors;
  const QColor pen = colors.divider;
  const QColor fill = colors.raisedFill;
  const QString key = QStringLiteral("rule-row-card:%1:%2").arg(pen.rgba(), 0, 16).arg(fill.rgba(), 0, 16);
  paintCached(painter, key, size(), [this, pen, fill](QPainter& card) {
    card.setRenderHint(QPainter::Antialiasing);
    card.setPen(pen);
    card.setBrush(fill);
    card.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 10, 10);
  });
}

}  // namespace zelk
