#include "features/connect/views/subscription_connect_button.h"

#include <QEvent>
#include <QPainter>
#include <QPainterPath>
#include <QTimer>

#include "app/theme/theme.h"
#include "core/i18n/desktop_locale_scope.h"

namespace zelk {

namespace {

constexpr int kConnectButtonHeight = 30;
constexpr int kConnectButtonPadding = 10;
constexpr int kConnectIconSize = 14;
constexpr char32_t kConnectGlyph = 0xE8AC;  // power

bool runActive(const SubscriptionConnectionProgress& progress) {
  return progress.phase != SubscriptionConnectionPhase::idle &&
         progress.phase != SubscriptionConnectionPhase::failed;
}

}  // namespace

QString subscriptionConnectionLabel(const QObject* context, const SubscriptionConnectionProgress& progress) {
  const auto tr = [context](const char* en, const char* zh) {
    return DesktopI18nContext::tr(context, QString::fromUtf8(en), QString::fromUtf8(zh));
  };
  const QString counts = QLatin1Char(' ') + QString::number(progress.completed) + QLatin1Char('/') +
                         QString::number(progress.total);
  switch (progress.phase) {
    case SubscriptionConnectionPhase::waiting:
      return tr("Waiting", "等待检测");
    case SubscriptionConnectionPhase::updating:
      return tr("Updating", "更新中");
    case SubscriptionConnectionPhase::testing:
      return tr("Testing", "检测") + counts;
    case SubscriptionConnectionPhase::connecting:
      return tr("Connecting", "连接") + counts;
    case SubscriptionConnectionPhase::idle:
    case SubscriptionConnectionPhase::failed:
      break;
  }
  return tr("Connect", "连接订阅");
}

SubscriptionConnectButton::SubscriptionConnectButton(std::int64_t subscriptionId,
                                                     std::function<void()> action, bool enabled,
                                                     State<SubscriptionConnectionProgress>& progress,
                                                     QWidget* parent)
    : QAbstractButton(parent),
      m_id(subscriptionId),
      m_action(std::move(action)),
      m_ownerEnabled(enabled),
      m_progress(progress),
      m_spinner(new QTimer(this)) {
  setObjectName(QStringLiteral("subscription-connect-%1").arg(subscriptionId));
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  setCursor(Qt::PointingHandCursor);
  m_spinner->setInterval(80);
  connect(m_spinner, &QTimer::timeout, this, [this] {
    m_phase = (m_phase + 1) % 12;
    update();
  });
  connect(this, &QAbstractButton::clicked, this, [this] {
    if (!isEnabled() || !m_action) return;
    const std::function<void()> run = m_action;  // the action may rebuild the owner
    run();
  });
  connect(&m_progress, &StateNotifier::changed, this, &SubscriptionConnectButton::refresh);
  refresh();
}

void SubscriptionConnectButton::setOwnerEnabled(bool enabled) {
  m_ownerEnabled = enabled;
  refresh();
}

bool SubscriptionConnectButton::isBusy() const {
  const SubscriptionConnectionProgress& progress = m_progress.value();
  return runActive(progress) && progress.subscriptionId == m_id;
}

QString SubscriptionConnectButton::label() const {
  if (isBusy()) return subscriptionConnectionLabel(this, m_progress.value());
  return DesktopI18nContext::tr(this, QStringLiteral("Connect subscription"), QString::fromUtf8("连接订阅"));
}

void SubscriptionConnectButton::refresh() {
  setEnabled(m_ownerEnabled && !runActive(m_progress.value()));
  const QString text = label();
  setText(text);
  setToolTip(text);
  setAccessibleName(text);
  if (isBusy() && !m_spinner->isActive()) m_spinner->start();
  if (!isBusy()) m_spinner->stop();
  updateGeometry();
  update();
}

QSize SubscriptionConnectButton::sizeHint() const {
  const QFontMetrics metrics(font());
  const int textWidth = std::min(metrics.horizontalAdvance(text()), kMaxLabelWidth);
  return {kConnectButtonPadding * 2 + kConnectIconSize + 10 + textWidth, kConnectButtonHeight};
}

void SubscriptionConnectButton::changeEvent(QEvent* event) {
  QAbstractButton::changeEvent(event);
  if (event->type() == QEvent::LanguageChange || event->type() == QEvent::LayoutDirectionChange) refresh();
}

void SubscriptionConnectButton::paintEvent(QPaintEvent*) {
  const AppColors& colors = AppTheme::shared().colors;
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const QColor ink = isEnabled() ? colors.primary : colors.disabled;
  QColor border = ink;
  border.setAlphaF(isEnabled() ? 0.6 : 0.35);
  painter.setPen(QPen(border, 1));
  painter.setBrush(underMouse() && isEnabled() ? QColor(59, 130, 246, 24) : QColor(Qt::transparent));
  painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 6, 6);

  const bool rtl = layoutDirection() == Qt::RightToLeft;
  const int iconLeft = rtl ? width() - kConnectButtonPadding - kConnectIconSize : kConnectButtonPadding;
  const QRect iconBox(iconLeft, (height() - kConnectIconSize) / 2, kConnectIconSize, kConnectIconSize);
  if (isBusy()) {
    QPen pen(ink, 2);
    pen.setCapStyle(Qt::RoundCap);
    painter.setPen(pen);
    painter.drawArc(iconBox.adjusted(1, 1, -1, -1), -m_phase * 30 * 16, 270 * 16);
  } else {
    painter.setPen(ink);
    painter.setFont(AppTheme::iconFont(kConnectIconSize));
    painter.drawText(iconBox, Qt::AlignCenter, AppTheme::icon(kConnectGlyph));
  }
  painter.setFont(font());
  painter.setPen(ink);
  const int textWidth = width() - kConnectButtonPadding * 2 - kConnectIconSize - 8;
  const QRect textBox(rtl ? kConnectButtonPadding : iconBox.right() + 7, 0, textWidth, height());
  painter.drawText(textBox, Qt::AlignVCenter | (rtl ? Qt::AlignRight : Qt::AlignLeft),
                   QFontMetrics(font()).elidedText(text(), Qt::ElideRight, textWidth));
}

}  // namespace zelk
