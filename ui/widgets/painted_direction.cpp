/*
 * Mirrors rects and picks absolute text sides for right-to-left reading, so painting code can
 * measure from the leading edge.
 */
#include "ui/widgets/painted_direction.h"

#include <QStyle>
#include <QWidget>

namespace zelk {

QRect placedInReadingDirection(const QWidget& widget, const QRect& logical) {
  return QStyle::visualRect(widget.layoutDirection(), widget.rect(), logical);
}

QRect placedInReadingDirection(Qt::LayoutDirection direction, const QRect& bounds, const QRect& logical) {
  return QStyle::visualRect(direction, bounds, logical);
}

QRectF placedInReadingDirection(const QWidget& widget, const QRectF& logical) {
  if (widget.layoutDirection() != Qt::RightToLeft) return logical;
  QRectF placed = logical;
  // In a widget 100 wide, a part from 10 to 40 moves to 60 to 90: still 10 from the leading edge,
  // now on the right.
  placed.moveLeft(widget.width() - logical.right());
  return placed;
}

Qt::Alignment leadingAlignment(Qt::LayoutDirection direction, Qt::Alignment vertical) {
  // Masking drops a horizontal flag passed in `vertical`, which would contradict the side chosen
  // here.
  return Qt::AlignAbsolute | (direction == Qt::RightToLeft ? Qt::AlignRight : Qt::AlignLeft) |
         (vertical & Qt::AlignVertical_Mask);
}

Qt::Alignment trailingAlignment(Qt::LayoutDirection direction, Qt::Alignment vertical) {
  return Qt::AlignAbsolute | (direction == Qt::RightToLeft ? Qt::AlignLeft : Qt::AlignRight) |
         (vertical & Qt::AlignVertical_Mask);
}

}  // namespace zelk
