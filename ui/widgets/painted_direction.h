#pragma once

#include <QRect>
#include <QRectF>
#include <Qt>

class QWidget;

namespace zelk {

// Parts a widget places itself, in the widget's reading direction. A painter
// takes the application's direction and turns every alignment that is not
// absolute (a leading one is drawn on the right when the application reads
// right to left), so a view that already placed its parts for one direction
// must say where its text goes in absolute terms, or it is turned twice.

// Where `logical`, measured from the widget's leading edge, lies on screen.
QRect placedInReadingDirection(const QWidget& widget, const QRect& logical);
QRectF placedInReadingDirection(const QWidget& widget, const QRectF& logical);
// The same inside `bounds` (an item's rect in a view, say).
QRect placedInReadingDirection(Qt::LayoutDirection direction, const QRect& bounds, const QRect& logical);

// Text at the leading (trailing) edge of its rect in `direction`, whatever
// the painter's own direction; `vertical` is kept.
Qt::Alignment leadingAlignment(Qt::LayoutDirection direction, Qt::Alignment vertical = Qt::AlignVCenter);
Qt::Alignment trailingAlignment(Qt::LayoutDirection direction, Qt::Alignment vertical = Qt::AlignVCenter);

}  // namespace zelk
