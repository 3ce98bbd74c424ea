#include "features/connect/views/current_node_card.h"

#include <algorithm>

#include <QEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QHelpEvent>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QToolTip>
#include <QVBoxLayout>

#include "features/connect/views/dashboard_rules.h"
#include "features/connect/views/outlet_pickers.h"
#include "features/connect/views/view_text.h"
#include "features/nodes/models/node_protocol.h"
#include "features/nodes/views/node_cells.h"
#include "ui/theme/text_scale.h"
#include "ui/theme/theme.h"
#include "ui/widgets/painted_direction.h"
#include "ui/widgets/dashboard_icons.h"
#include "ui/widgets/overflow_tooltip_text.h"
#include "ui/widgets/plain_tooltip.h"

namespace zelk {

namespace {

QWidget* cardSeparator(QWidget* parent, bool vertical = true) {
  auto* line = new QFrame(parent);
  line->setFrameShape(vertical ? QFrame::VLine : QFrame::HLine);
  line->setStyleSheet(QStringLiteral("color: %1;").arg(cssColor(AppTheme::shared().colors.divider)));
  line->setFixedWidth(vertical ? 1 : QWIDGETSIZE_MAX);
  return line;
}

}  // namespace

OutletActionButton::OutletActionButton(const QString& objectName, char32_t glyph, QWidget* parent)
    : QToolButton(parent), m_glyph(glyph) {
  setObjectName(objectName);
  setCursor(Qt::PointingHandCursor);
  setAutoRaise(true);
  setIconSize({16, 16});
}

void OutletActionButton::setState(const QString& label, bool highlighted, bool compact) {
  m_highlighted = highlighted;
  m_compact = compact;
  const AppColors& colors = AppTheme::shared().colors;
  const QColor ink = highlighted ? colors.primary : colors.secondaryText;
  setIcon(glyphIcon(m_glyph, ink, 16));
  setText(label);
  setAccessibleName(label);
  setToolTip(compact ? label : QString());
  setToolButtonStyle(compact ? Qt::ToolButtonIconOnly : Qt::ToolButtonTextBesideIcon);
  QColor tint = colors.primary;
  tint.setAlpha(highlighted ? 38 : 0);
  setStyleSheet(
      QStringLiteral("QToolButton { color: %1; background: %2; border: 1px solid %3; border-radius: 8px; "
                     "padding: 3px 8px; } QToolButton:hover { background: %4; }")
          .arg(cssColor(ink), cssColor(tint), cssColor(highlighted ? colors.primary : colors.divider),
               cssColor(colors.raisedFill)));
}

OutletPolicyButton::OutletPolicyButton(QWidget* parent) : QAbstractButton(parent) {
  setObjectName(QStringLiteral("dashboard-policy-button"));
  setCursor(Qt::PointingHandCursor);
  setAttribute(Qt::WA_Hover);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
  setMinimumWidth(40);
}

void OutletPolicyButton::setTexts(const QString& caption, const QString& name) {
  m_caption = caption;
  m_name = name;
  setAccessibleName(caption + QStringLiteral(": ") + name);
  update();
}

QRect OutletPolicyButton::nameRect() const { return {30, height() / 2, width() - 36, height() / 2 - 8}; }

bool OutletPolicyButton::nameIsCut() const {
  QString line = m_name;
  line.replace(QLatin1Char('\n'), QLatin1Char(' '));
  return QFontMetrics(AppTheme::shared().font(13, QFont::DemiBold)).horizontalAdvance(line) >
         nameRect().width();
}

bool OutletPolicyButton::event(QEvent* event) {
  if (event->type() == QEvent::ToolTip) {
    if (nameIsCut())
      showPlainToolTip(static_cast<QHelpEvent*>(event)->globalPos(), m_name, this);
    else
      QToolTip::hideText();
    return true;
  }
  return QAbstractButton::event(event);
}

void OutletPolicyButton::paintEvent(QPaintEvent*) {
  const AppTheme& theme = AppTheme::shared();
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  if (underMouse()) {
    QPainterPath shape;
    shape.addRoundedRect(QRectF(rect()).adjusted(2, 4, -2, -4), 8, 8);
    painter.fillPath(shape, theme.colors.raisedFill);
  }
  // Laid out in the reading direction of the widget, whatever the painter's
  // own direction (the application's) would make of a leading alignment.
  const Qt::Alignment leading = leadingAlignment(layoutDirection(), {});
  painter.setFont(theme.font(11));
  painter.setPen(theme.colors.secondaryText);
  painter.drawText(QRect(8, 8, width() - 16, height() / 2 - 10), leading | Qt::AlignBottom,
                   painter.fontMetrics().elidedText(m_caption, Qt::ElideRight, width() - 16));
  painter.setFont(AppTheme::iconFont(18));
  painter.setPen(theme.colors.primary);
  painter.drawText(placedInReadingDirection(*this, QRect(6, height() / 2, 22, height() / 2 - 8)),
                   Qt::AlignCenter, AppTheme::icon(DashboardGlyph::route));
  QString line = m_name;
  line.replace(QLatin1Char('\n'), QLatin1Char(' '));
  painter.setFont(theme.font(13, QFont::DemiBold));
  painter.setPen(theme.colors.primaryText);
  painter.drawText(placedInReadingDirection(*this, nameRect()), leading | Qt::AlignVCenter,
                   painter.fontMetrics().elidedText(line, Qt::ElideRight, nameRect().width()));
}

OutletRow::OutletRow(const QString& objectName, QWidget* parent) : QWidget(parent) {
  setObjectName(objectName);
  const AppTheme& theme = AppTheme::shared();
  m_row = new QHBoxLayout(this);
  m_row->setContentsMargins(0, 0, 0, 0);
  m_row->setSpacing(10);
  auto* texts = new QVBoxLayout;
  texts->setSpacing(0);
  m_caption = new OverflowTooltipText(QString(), this);
  m_caption->setFont(theme.font(11));
  m_caption->setColor(theme.colors.secondaryText);
  m_name = new OverflowTooltipText(QString(), this);
  m_name->setObjectName(objectName + QStringLiteral("-name"));
  m_name->setFont(theme.font(14, QFont::DemiBold));
  m_detail = new OverflowTooltipText(QString(), this);
  m_detail->setObjectName(objectName + QStringLiteral("-detail"));
  m_detail->setFont(theme.font(11));
  m_detail->setColor(theme.colors.secondaryText);
  for (OverflowTooltipText* text : {m_caption, m_name, m_detail}) {
    text->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    texts->addWidget(text);
  }
  m_row->addLayout(texts, 1);
}

void OutletRow::setContent(const QString& caption, const QString& name, const QString& detail,
                           const QString& country, bool group) {
  const auto flat = [](QString text) { return text.replace(QLatin1Char('\n'), QLatin1Char(' ')); };
  m_caption->setText(caption);
  m_name->setText(flat(name));
  m_detail->setText(flat(detail));
  setAccessibleName(caption + QStringLiteral(": ") + name);
  setAccessibleDescription(detail);
  if (!m_hasTile || country != m_country || group != m_group) {
    delete m_tile;
    if (group) {
      auto* icon = new QLabel(AppTheme::icon(DashboardGlyph::group), this);
      icon->setFont(AppTheme::iconFont(24));
      icon->setFixedSize(26, 26);
      icon->setAlignment(Qt::AlignCenter);
      icon->setStyleSheet(QStringLiteral("color: %1;").arg(cssColor(AppTheme::shared().colors.primary)));
      icon->setObjectName(objectName() + QStringLiteral("-group-icon"));
      m_tile = icon;
    } else {
      m_tile = new CountryFlag(country, 26, this);
    }
    m_row->insertWidget(0, m_tile, 0, Qt::AlignVCenter);
    m_country = country;
    m_group = group;
    m_hasTile = true;
  }
}

void OutletRow::setReason(const QString& reason) {
  if (reason.isEmpty()) {
    m_detail->setColor(AppTheme::shared().colors.secondaryText);
    m_detail->setAlwaysShowTooltip(false);
    return;
  }
  QString line = reason;
  m_detail->setText(line.replace(QLatin1Char('\n'), QLatin1Char(' ')));
  m_detail->setColor(QColor(0xFFEF4444));
  m_detail->setAlwaysShowTooltip(true);
  m_detail->setAccessibleDescription(reason);
  setAccessibleDescription(reason);
}

QString OutletRow::caption() const { return m_caption->text(); }
QString OutletRow::name() const { return m_name->text(); }
QString OutletRow::detail() const { return m_detail->text(); }

CurrentNodeCard::CurrentNodeCard(State<DashboardVm>& vm, Actions actions, QWidget* hero,
                                 std::function<qreal()> textScale, QWidget* parent)
    : QWidget(parent),
      m_vm(vm),
      m_actions(std::move(actions)),
      m_textScale(textScale ? std::move(textScale) : std::function<qreal()>(appTextScale)) {
  setObjectName(QStringLiteral("dashboard-outlet-card"));
  const AppTheme& theme = AppTheme::shared();
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(16, 10, 10, 10);
  row->setSpacing(12);

  auto* outlet = new QWidget(this);
  outlet->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  auto* outletColumn = new QVBoxLayout(outlet);
  outletColumn->setContentsMargins(0, 0, 0, 0);
  outletColumn->setSpacing(6);
  auto* top = new QHBoxLayout;
  top->setSpacing(6);
  m_caption = new OverflowTooltipText(QString(), outlet);
  m_caption->setObjectName(QStringLiteral("dashboard-outlet-caption"));
  m_caption->setFont(theme.font(12, QFont::DemiBold));
  m_caption->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  top->addWidget(m_caption, 1);
  const struct {
    const char* name;
    char32_t glyph;
    std::function<void()> Actions::*action;
  } buttons[4] = {{"dashboard-pick-node", DashboardGlyph::node, &Actions::pickNode},
                  {"dashboard-pick-subscription", DashboardGlyph::subscription, &Actions::pickSubscription},
                  {"dashboard-pick-group", DashboardGlyph::group, &Actions::pickGroup},
                  {"dashboard-pick-front-proxy", DashboardGlyph::frontProxy, &Actions::pickFrontProxy}};
  for (int i = 0; i < 4; ++i) {
    m_buttons[i] = new OutletActionButton(QString::fromLatin1(buttons[i].name), buttons[i].glyph, outlet);
    const auto action = buttons[i].action;
    connect(m_buttons[i], &QToolButton::clicked, this, [this, action] {
      if (m_actions.*action) (m_actions.*action)();
    });
    top->addWidget(m_buttons[i]);
  }
  outletColumn->addLayout(top);
  auto* rows = new QHBoxLayout;
  rows->setSpacing(12);
  m_frontRow = new OutletRow(QStringLiteral("dashboard-front-proxy-row"), outlet);
  m_frontSeparator = cardSeparator(outlet);
  m_exitRow = new OutletRow(QStringLiteral("dashboard-exit-row"), outlet);
  rows->addWidget(m_frontRow, 1);
  rows->addWidget(m_frontSeparator);
  rows->addWidget(m_exitRow, 1);
  outletColumn->addLayout(rows, 1);

  m_policy = new OutletPolicyButton(this);
  connect(m_policy, &QAbstractButton::clicked, this, [this] {
    if (m_actions.pickPolicy) m_actions.pickPolicy();
  });
  row->addWidget(outlet, 4);
  row->addWidget(cardSeparator(this));
  row->addWidget(m_policy, 1);
  row->addWidget(cardSeparator(this));
  if (hero != nullptr) {
    hero->setParent(this);
    hero->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Expanding);
    row->addWidget(hero, 2);
  }
  connect(&vm, &StateNotifier::changed, this, &CurrentNodeCard::refresh);
  refresh();
}

OutletActionButton* CurrentNodeCard::button(const QString& which) const {
  for (OutletActionButton* button : m_buttons) {
    if (button->objectName() == QStringLiteral("dashboard-pick-") + which) return button;
  }
  return nullptr;
}

QString CurrentNodeCard::captionText() const { return m_caption->text(); }

bool CurrentNodeCard::buttonsCompact() const { return outletButtonsCompact(width(), m_textScale()); }

void CurrentNodeCard::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() == QEvent::LanguageChange) refresh();
}

void CurrentNodeCard::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  refresh();
}

void CurrentNodeCard::paintEvent(QPaintEvent*) {
  paintDashboardPanel(this, AppTheme::shared().colors.raisedFill, 14);
}

void CurrentNodeCard::refresh() {
  const auto tr = [this](const char* en, const char* zh) { return viewText(this, en, zh); };
  const DashboardVm& vm = m_vm.value();
  QString caption = tr("Current outlet", "当前出口");
  if (!vm.subscriptionName.isEmpty()) caption += QStringLiteral(" \u00B7 ") + vm.subscriptionName;
  m_caption->setText(caption.replace(QLatin1Char('\n'), QLatin1Char(' ')));
  const bool compact = buttonsCompact();
  m_buttons[0]->setState(tr("Node", "切换节点"), false, compact);
  m_buttons[1]->setState(tr("Subscription", "切换订阅"), !vm.subscriptionName.isEmpty(), compact);
  m_buttons[2]->setState(tr("Group", "切换节点组"), false, compact);
  m_buttons[3]->setState(tr("Front proxy", "前置代理"), vm.frontProxyNode.has_value(), compact);

  const bool hasFront = vm.frontProxyNode.has_value();
  m_frontRow->setVisible(hasFront);
  m_frontSeparator->setVisible(hasFront);
  if (hasFront) {
    const Node& front = *vm.frontProxyNode;
    m_frontRow->setContent(tr("Front proxy", "前置节点"), front.name,
                           label(front.protocol) + QStringLiteral(" \u00B7 ") + front.server, front.country,
                           false);
  }
  const bool group = vm.group.has_value();
  QString detail;
  if (vm.protocolLabel == QStringLiteral("\u2014")) {
    detail = tr("Select a node or node group", "请选择节点或节点组");
  } else if (group) {
    // A group's detail is its member count, which reads in the count's own plural form.
    bool counted = false;
    const qint64 members = vm.exitDetail.toLongLong(&counted);
    detail =
        vm.protocolLabel + QStringLiteral(" \u00B7 ") +
        (counted ? nodeCountText(members, this) : vm.exitDetail + QLatin1Char(' ') + tr("nodes", "个节点"));
  } else {
    detail = vm.protocolLabel + QStringLiteral(" \u00B7 ") + vm.exitDetail;
  }
  m_exitRow->setContent(group ? tr("Exit group", "落地节点组") : tr("Exit node", "落地节点"),
                        vm.exitName.isEmpty() ? tr("No node selected", "未选择节点") : vm.exitName, detail,
                        vm.country, group);
  m_exitRow->setReason(vm.reason);
  m_policy->setTexts(tr("Policy", "分流策略"),
                     vm.policyName.isEmpty() ? tr("Default proxy", "默认代理") : vm.policyName);
}

}  // namespace zelk
