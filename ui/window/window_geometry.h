#pragma once

#include <QList>
#include <QPointF>
#include <QRectF>
#include <QSizeF>

#include "ui/window/window_facility.h"

namespace zelk {

// The size the main window takes on a work area of `workArea`: a margin of 32
// on each side on roomy displays, 8 on small ones, never beyond 1440 x 920.
QSizeF preferredWindowSize(QSizeF workArea);
// The preferred size centred in the display's work area (not rounded).
QRectF preferredWindowBounds(const Display& display);
// The display nearest to `point`; on equal distance the one listed first.
// `displays` must not be empty.
Display displayForWindow(const QList<Display>& displays, QPointF point);

}  // namespace zelk
