#include "features/connect/views/hero_card.h"

#include <algorithm>

#include <QEvent>
#include <QPainter>
#include <QPainterPath>
#include <QStackedLayout>
#include <QStyle>

#include "features/connect/views/view_text.h"
#include "features/nodes/views/subscription_connect_button.h"
#include "ui/theme/theme.h"
#include "ui/widgets/dashboard_icons.h"

namespace zelk {

namespace {

QColor heroColor(HeroTone tone) {
  return tone == HeroTone::red ? QColor(0xEF, 0x44, 0x44) : QColor(0x3B, 0x82, 0xF6);
}

}  // namespace

HeroActionButton::HeroActionButton(QWidget* parent) : QPushButton(parent) {
  setObjectName(QStringLiteral("dashboard-connect-action"));
  setCursor(Qt::PointingHandCursor);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
  setMinimumSize(72, 40);
}

void HeroActionButton::setModel(const HeroButtonModel& model) {
  m_model = model;
  setText(model.label);
  setAccessibleName(model.label);
  setEnabled(model.enabled);
  update();
}

void HeroActionButton::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setOpacity(isEnabled() ? 1.0 : 0.5);
  QPainterPath shape;
  shape.addRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 12, 12);
  painter.fillPath(shape, heroColor(m_model.tone));
  const int iconSize = 20;
  const int gap = 8;
  QFont font = AppTheme::shared().font(16, QFont::DemiBold);
  // The label shrinks to fit the button, never below 9 points.
  int available = width() - iconSize - gap - 24;
  while (font.pointSize() > 9 && QFontMetrics(font).horizontalAdvance(m_model.label) > available)
    font.setPointSize(font.pointSize() - 1);
  const QFontMetrics metrics(font);
  const QString label = metrics.elidedText(m_model.label, Qt::ElideRight, std::max(available, 10));
  const int labelWidth = metrics.horizontalAdvance(label);
  const int left = (width() - iconSize - gap - labelWidth) / 2;
  // Icon then label, centred together, mirrored for a right-to-left language
  // so that the icon leads. The label's box is exactly its width: a painter
  // in a right-to-left application turns a left alignment into right, which
  // in a wider box moved the label out of the button.
  const QRect iconRect = QStyle::visualRect(layoutDirection(), rect(),
                                            QRect(left, (height() - iconSize) / 2, iconSize, iconSize));
  const QRect labelRect =
      QStyle::visualRect(layoutDirection(), rect(), QRect(left + iconSize + gap, 0, labelWidth, height()));
  painter.setPen(QPen(Qt::white, 2.4, Qt::SolidLine, Qt::RoundCap));
  if (m_model.busy) {
    painter.drawArc(iconRect.adjusted(2, 2, -2, -2), 90 * 16, 270 * 16);
  } else {
    const char32_t glyph = m_model.action == HeroAction::reconnect    ? DashboardGlyph::reconnect
                           : m_model.action == HeroAction::disconnect ? DashboardGlyph::disconnect
                                                                      : DashboardGlyph::connect;
    painter.setFont(AppTheme::iconFont(iconSize));
    painter.drawText(iconRect, Qt::AlignCenter, AppTheme::icon(glyph));
  }
  painter.setFont(font);
  painter.setPen(Qt::white);
  painter.drawText(labelRect, Qt::AlignCenter, label);
}

HeroCard::HeroCard(State<DashboardVm>& vm, State<bool>& preflight,
                   State<SubscriptionConnectionProgress>& progress, Actions actions, QWidget* parent)
    : QWidget(parent), m_vm(vm), m_preflight(preflight), m_progress(progress), m_actions(std::move(actions)) {
  setObjectName(QStringLiteral("dashboard-hero"));
  m_stack = new QStackedLayout(this);
  m_button = new HeroActionButton(this);
  m_cancel = new QPushButton(this);
  m_cancel->setObjectName(QStringLiteral("subscription-connection-cancel"));
  m_cancel->setCursor(Qt::PointingHandCursor);
  m_cancel->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
  m_cancel->setIcon(glyphIcon(DashboardGlyph::close, Qt::white, 18));
  m_cancel->setStyleSheet(
      QStringLiteral("QPushButton { color: white; background: #3B82F6; border: none; "
                     "border-radius: 12px; font-weight: 600; padding: 4px 10px; }"));
  m_stack->addWidget(m_button);
  m_stack->addWidget(m_cancel);
  connect(m_button, &QPushButton::clicked, this, &HeroCard::press);
  // The cancel of a subscription run is the disconnect: it ends the run and stops the core.
  connect(m_cancel, &QPushButton::clicked, this, [this] {
    if (m_actions.disconnect) m_actions.disconnect();
  });
  for (StateNotifier* source : std::initializer_list<StateNotifier*>{&vm, &preflight, &progress})
    connect(source, &StateNotifier::changed, this, &HeroCard::refresh);
  refresh();
}

bool HeroCard::showsProgress() const { return subscriptionRunActive(m_progress.value()); }

void HeroCard::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() == QEvent::LanguageChange) refresh();
}

void HeroCard::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  refresh();
}

void HeroCard::press() {
  switch (m_button->model().action) {
    case HeroAction::connect:
      if (m_actions.connect) m_actions.connect();
      break;
    case HeroAction::reconnect:
      if (m_actions.reconnect) m_actions.reconnect();
      break;
    case HeroAction::disconnect:
      if (m_actions.disconnect) m_actions.disconnect();
      break;
    case HeroAction::none:
      break;
  }
}

void HeroCard::refresh() {
  const DashboardVm& vm = m_vm.value();
  m_button->setModel(heroButtonModel(vm.status, m_preflight.value(), vm.protectionActive, this));
  if (showsProgress()) {
    const QString label = subscriptionConnectionLabel(m_progress.value(), this);
    const QString text = label + QStringLiteral(" \u00B7 ") + viewText(this, "Cancel", "取消");
    m_cancel->setText(m_cancel->fontMetrics().elidedText(text, Qt::ElideRight, std::max(40, width() - 56)));
    m_cancel->setToolTip(label);
    m_cancel->setAccessibleName(text);
    m_stack->setCurrentWidget(m_cancel);
  } else {
    m_stack->setCurrentWidget(m_button);
  }
}

}  // namespace zelk
