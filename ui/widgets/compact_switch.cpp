/*
 * Paints a two-state switch and turns clicks and accessibility actions into requests to its owner.
 * Both routes end in toggle(), which passes the wanted value to the callback and leaves the shown
 * one alone until the owner calls setValue(). Whether a callback is set decides the cursor, the
 * outline's strength and the reported disabled state.
 */
#include "ui/widgets/compact_switch.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>

#include "ui/theme/theme.h"

namespace zelk {
namespace {

const QColor kOffThumb = QColor::fromRgba(0xFF8A94A8);
const QColor kOffTrack = QColor::fromRgba(0xFF0F1525);

// To assistive tools a switch is a check box: checked when on, disabled
// without a handler; its one action toggles it.
class CompactSwitchAccessible final : public QAccessibleWidget {
 public:
  explicit CompactSwitchAccessible(CompactSwitch* view) : QAccessibleWidget(view, QAccessible::CheckBox) {}

  QAccessible::State state() const override {
    QAccessible::State state = QAccessibleWidget::state();
    const auto* view = static_cast<const CompactSwitch*>(widget());
    state.checkable = true;
    state.checked = view->value();
    state.disabled = !view->isInteractive();
    return state;
  }

  QStringList actionNames() const override { return {toggleAction()}; }
  void doAction(const QString& name) override {
    auto* view = static_cast<CompactSwitch*>(widget());
    // The press action is accepted as well, though only toggle is listed.
    if (name == toggleAction() || name == pressAction()) view->toggle();
  }
};

QAccessibleInterface* compactSwitchAccessibleFactory(const QString&, QObject* object) {
  auto* view = qobject_cast<CompactSwitch*>(object);
  // A switch that hands its focus to a wrapper is presented by that wrapper.
  if (view == nullptr || view->focusProxy() != nullptr) return nullptr;
  return new CompactSwitchAccessible(view);
}

}  // namespace

CompactSwitch::CompactSwitch(bool value, OnChanged onChanged, QWidget* parent)
    : QWidget(parent), m_value(value), m_onChanged(std::move(onChanged)) {
  static const bool accessible = (QAccessible::installFactory(&compactSwitchAccessibleFactory), true);
  Q_UNUSED(accessible);
  setFixedSize(42, 26);
  setObjectName(QStringLiteral("compact-switch"));
  updateCursor();
}

void CompactSwitch::setValue(bool value) {
  // The callback is not called from here, so the owner can set the value while handling it without
  // starting a loop.
  if (value == m_value) return;
  m_value = value;
  update();
}

void CompactSwitch::setOnChanged(OnChanged onChanged) {
  m_onChanged = std::move(onChanged);
  updateCursor();
  update();
}

void CompactSwitch::toggle() {
  if (!m_onChanged) return;
  // A copy: the owner may replace the callback while handling it.
  const OnChanged onChanged = m_onChanged;
  onChanged(!m_value);
}

void CompactSwitch::updateCursor() { setCursor(isInteractive() ? Qt::PointingHandCursor : Qt::ArrowCursor); }

void CompactSwitch::mousePressEvent(QMouseEvent* event) {
  // Assigned on each press, so a press of another button clears an earlier left press.
  m_pressed = event->button() == Qt::LeftButton && isInteractive();
  event->accept();
}

void CompactSwitch::mouseReleaseEvent(QMouseEvent* event) {
  // A click needs press and release of the left button, with the release inside the switch;
  // dragging off before letting go cancels it.
  const bool clicked =
      m_pressed && event->button() == Qt::LeftButton && rect().contains(event->position().toPoint());
  m_pressed = false;
  event->accept();
  // Comes last, because it runs the owner's code: the press is already cleared and the event
  // accepted by then.
  if (clicked) toggle();
}

void CompactSwitch::paintEvent(QPaintEvent*) {
  const AppColors& colors = AppTheme::shared().colors;
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  // The track fills the box but for a small margin; the thumb sits inside it.
  const QRectF track = QRectF(rect()).adjusted(2, 4, -2, -4);
  const qreal radius = track.height() / 2;
  QColor outline = colors.primary;
  if (!isInteractive()) outline.setAlphaF(0.45);
  painter.setPen(QPen(outline, 1.25));
  painter.setBrush(m_value ? colors.primary : kOffTrack);
  painter.drawRoundedRect(track, radius, radius);

  // In the 42x26 box the track is 18 high with radius 9. The thumb is 12 wide centred at x = 31
  // when on, and 9 wide at x = 11 when off.
  const qreal thumbSize = m_value ? track.height() - 6 : track.height() - 9;
  const qreal centerX = m_value ? track.right() - radius : track.left() + radius;
  const QRectF thumb(centerX - thumbSize / 2, track.center().y() - thumbSize / 2, thumbSize, thumbSize);
  painter.setPen(Qt::NoPen);
  painter.setBrush(m_value ? QColor(Qt::white) : kOffThumb);
  painter.drawEllipse(thumb);
}

}  // namespace zelk
