#include "ui/widgets/toolbar_button.h"

#include <QPainter>

#include "ui/theme/theme.h"
#include "ui/widgets/painted_direction.h"

namespace zelk {
namespace {

constexpr int kIconSize = 13;
constexpr int kPaddingX = 12;
constexpr int kGap = 6;
constexpr int kHeight = 32;

}  // namespace

ToolbarButton::ToolbarButton(const QString& label, char32_t icon, Action action, bool danger, bool highlight,
                             QWidget* parent)
    : QAbstractButton(parent), m_icon(icon), m_danger(danger), m_highlight(highlight) {
  setText(label);
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  connect(this, &QAbstractButton::clicked, this, [this] {
    if (m_action) {
      const Action action = m_action;  // the action may replace it
      action();
    }
  });
  setAction(std::move(action));
}

void ToolbarButton::setLabel(const QString& label) {
  setText(label);
  updateGeometry();
  update();
}

void ToolbarButton::setGlyph(char32_t icon) {
  m_icon = icon;
  update();
}

void ToolbarButton::setAction(Action action) {
  m_action = std::move(action);
  setEnabled(static_cast<bool>(m_action));
  setCursor(m_action ? Qt::PointingHandCursor : Qt::ArrowCursor);
  update();
}

void ToolbarButton::setDanger(bool danger) {
  m_danger = danger;
  update();
}

void ToolbarButton::setHighlight(bool highlight) {
  m_highlight = highlight;
  update();
}

QColor ToolbarButton::foregroundColor() const {
  if (!m_action) return QColor::fromRgba(0xFF5A6478);
  if (m_danger) return QColor::fromRgba(0xFFEF4444);
  if (m_highlight) return QColor::fromRgba(0xFF60A5FA);
  return QColor::fromRgba(0xFF8A94A8);
}

// The background keeps its kind also while disabled.
QColor ToolbarButton::backgroundColor() const {
  if (m_danger) {
    QColor red = QColor::fromRgba(0xFFEF4444);
    red.setAlphaF(0.08);
    return red;
  }
  if (m_highlight) return QColor::fromRgba(0x263B82F6);
  return QColor::fromRgba(0x0AFFFFFF);
}

QFont ToolbarButton::labelFont() const { return AppTheme::shared().font(12, QFont::DemiBold); }

QSize ToolbarButton::sizeHint() const {
  const QFontMetrics metrics(labelFont());
  return {kPaddingX * 2 + kIconSize + kGap + metrics.horizontalAdvance(text()), kHeight};
}

void ToolbarButton::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const QColor foreground = foregroundColor();
  QColor outline = foreground;
  outline.setAlphaF(0.28);
  painter.setPen(QPen(outline, 1));
  painter.setBrush(backgroundColor());
  painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 6, 6);

  painter.setPen(foreground);
  painter.setFont(AppTheme::iconFont(kIconSize));
  // The icon leads the label in the reading direction.
  const QRect iconRect = placedInReadingDirection(*this, QRect(kPaddingX, 0, kIconSize, height()));
  painter.drawText(iconRect, Qt::AlignCenter, AppTheme::icon(m_icon));
  painter.setFont(labelFont());
  const QRect labelRect = placedInReadingDirection(
      *this, QRect(kPaddingX + kIconSize + kGap, 0, width() - kPaddingX * 2 - kIconSize - kGap, height()));
  painter.drawText(labelRect, leadingAlignment(layoutDirection()), text());
}

}  // namespace zelk
