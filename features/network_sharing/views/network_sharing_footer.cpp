/*
 * Draws the strip at the foot of the sidebar and keeps it in step with the sharing service. The
 * constructor builds the label, the switch and the colour animation once; after that the service's
 * changed signal and a language change both lead to rebuild(), which reads the service afresh and
 * sets the texts, the switch and the background target. A flip of the switch goes to
 * setSharingEnabledWithGuidance. A resize takes a shorter path through fitLabel(), which reads the
 * label's full text back from the accessible name that rebuild() stored there.
 */
#include "features/network_sharing/views/network_sharing_footer.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QToolButton>
#include <QVariantAnimation>

#include "features/deployment/views/sharing_actions.h"
#include "ui/theme/theme.h"
#include "ui/widgets/compact_switch.h"

namespace zelk {

namespace {

const QColor kSharingOnBackground = QColor(0x22, 0xC5, 0x5E, 0x38);
const QColor kSharingOffBackground = QColor(0xFF, 0xFF, 0xFF, 0x08);
constexpr int kLabelFontPx = 12;
constexpr int kSmallestLabelFontPx = 8;

}  // namespace

NetworkSharingFooter::NetworkSharingFooter(app::NetworkSharingService& service,
                                           std::function<void()> openSettings, QWidget* parent)
    : QWidget(parent), m_service(&service), m_openSettings(std::move(openSettings)) {
  setObjectName(QStringLiteral("network-sharing-footer"));
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(10, 8, 8, 8);
  row->setSpacing(6);
  m_label = new QToolButton(this);
  m_label->setObjectName(QStringLiteral("network-sharing-footer-label"));
  m_label->setAutoRaise(true);
  m_label->setCursor(Qt::PointingHandCursor);
  m_label->setToolButtonStyle(Qt::ToolButtonTextOnly);
  // With an ignored width the label's text does not count towards the layout's width. Otherwise a
  // long translation would demand its own space and fitLabel() would have nothing to shrink to.
  m_label->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  m_label->setStyleSheet(
      QStringLiteral("QToolButton { color: %1; border: none; background: transparent; text-align: left; "
                     "padding: 0; }")
          .arg(cssColor(AppTheme::shared().colors.primaryText)));
  connect(m_label, &QToolButton::clicked, this, [this] {
    if (m_openSettings) m_openSettings();
  });
  row->addWidget(m_label, 1);
  m_switch = new CompactSwitch(false, {}, this);
  m_switch->setObjectName(QStringLiteral("network-sharing-quick-switch"));
  row->addWidget(m_switch);

  m_animation = new QVariantAnimation(this);
  m_animation->setDuration(kAnimationMs);
  connect(m_animation, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
    m_background = value.value<QColor>();
    update();
  });
  // Both colours start at the service's present state, so the rebuild() at the end of the
  // constructor finds the target unchanged and the strip appears without fading in.
  m_background = m_target = service.enabled() ? kSharingOnBackground : kSharingOffBackground;

  connect(&service, &app::NetworkSharingService::changed, this, &NetworkSharingFooter::rebuild);
  DesktopLocaleScope::onLanguageChange(this, [this] { rebuild(); });
  rebuild();
}

QString NetworkSharingFooter::statusLine() const {
  if (!m_service) return {};
  const app::NetworkSharingService& service = *m_service;
  // An error replaces the whole line: it comes before the loading text and carries no system
  // service prefix.
  if (const std::optional<QString> error = service.error()) return *error;
  const auto tr = sharingTranslator(this);
  QString line;
  if (service.loading()) {
    line = tr("Loading sharing", "读取共享设置");
  } else if (!service.enabled()) {
    line = tr("Sharing off", "共享已关闭");
  } else if (const int online = service.onlineCount(); online > 0) {
    line = tr("Sharing on · {n} online", "共享已开启 · {n} 个节点在线")
               .replace(QStringLiteral("{n}"), QString::number(online));
  } else {
    line = tr("Sharing on · No online nodes", "共享已开启 · 暂无在线节点");
  }
  // The prefix goes in front of whichever state was chosen, so two online nodes in service mode
  // read "System service · Sharing on · 2 online".
  if (service.serviceMode()) line = tr("System service", "系统服务") + QStringLiteral(" · ") + line;
  return line;
}

void NetworkSharingFooter::rebuild() {
  if (!m_service) return;
  app::NetworkSharingService& service = *m_service;
  const auto tr = sharingTranslator(this);
  const QString label = tr("Local sharing", "本地网络共享");
  m_label->setText(label);
  // The accessible name doubles as the store of the uncut label. It must be set before fitLabel(),
  // which measures that name and may replace the visible text with a shortened one.
  m_label->setAccessibleName(label);
  const QString status = statusLine();
  m_label->setToolTip(label + QLatin1Char('\n') + status);
  m_label->setAccessibleDescription(status);
  fitLabel();

  m_switch->setValue(service.enabled());
  m_switch->setToolTip(tr("Share local network", "共享本机网络"));
  m_switch->setAccessibleName(m_switch->toolTip());
  m_switch->setAccessibleDescription(status);
  // Usable as the settings switch is: switching off stays possible during an operation.
  const bool usable = !service.loading() && !(service.busy() && !service.enabled());
  QPointer<app::NetworkSharingService> guarded = m_service;
  // While the switch is not usable it gets an empty callback. The usable one holds a guarded
  // pointer, because the callback stays in the switch even if the service is destroyed first.
  m_switch->setOnChanged(usable ? CompactSwitch::OnChanged([this, guarded](bool enabled) {
    if (guarded) setSharingEnabledWithGuidance(this, *guarded, enabled);
  })
                                : CompactSwitch::OnChanged());

  const QColor target = service.enabled() ? kSharingOnBackground : kSharingOffBackground;
  // The comparison is with the target, not with the colour painted now. A service change during
  // the fade that leaves sharing as it was therefore lets the running animation finish.
  if (target != m_target) {
    m_target = target;
    m_animation->stop();
    // Starting from the colour on screen lets a reversal halfway through turn back smoothly
    // instead of jumping to the other end first.
    m_animation->setStartValue(m_background);
    m_animation->setEndValue(target);
    m_animation->start();
  }
}

void NetworkSharingFooter::fitLabel() {
  // One line, scaled down until the label fits beside the switch; a label
  // longer still at the smallest size is cut with an ellipsis, whole in its
  // tooltip and accessible name.
  const QString label = m_label->accessibleName();
  QFont font = AppTheme::shared().font(kLabelFontPx, QFont::Medium);
  const int room = m_label->width();
  // Before the first layout the label may have no width. That counts as fitting, so the full text
  // and size stay until resizeEvent() calls again with a real width.
  bool fits = room <= 0;
  for (int px = kLabelFontPx; px > kSmallestLabelFontPx && !fits; --px) {
    font.setPixelSize(px);
    fits = QFontMetrics(font).horizontalAdvance(label) <= room;
  }
  m_label->setFont(font);
  m_label->setText(fits ? label : QFontMetrics(font).elidedText(label, Qt::ElideRight, room));
}

void NetworkSharingFooter::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  fitLabel();
}

void NetworkSharingFooter::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::NoPen);
  painter.setBrush(m_background);
  // The pill is inset by 6 at the sides, 2 at the top and 4 at the bottom, so a 200 by 40 widget
  // paints one of 188 by 34.
  painter.drawRoundedRect(QRectF(rect()).adjusted(6, 2, -6, -4), 8, 8);
}

}  // namespace zelk
