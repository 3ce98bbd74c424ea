#include "ui/window/window_geometry.h"

#include <algorithm>
#include <limits>

namespace zelk {

QRectF workArea(const Display& display) {
  return QRectF(display.visiblePosition.value_or(QPointF(0, 0)), display.visibleSize.value_or(display.size));
}

QSizeF preferredWindowSize(QSizeF area) {
  const qreal w = area.width();
  const qreal h = area.height();
  const qreal width = std::clamp(w >= 1000 ? w - 64 : w - 16, qreal(1), qreal(1440));
  const qreal height = std::clamp(h >= 760 ? h - 64 : h - 16, qreal(1), qreal(920));
  return QSizeF(width, height);
}

QRectF preferredWindowBounds(const Display& display) {
  const QRectF area = workArea(display);
  const QSizeF size = preferredWindowSize(area.size());
  return QRectF(area.left() + (area.width() - size.width()) / 2,
                area.top() + (area.height() - size.height()) / 2, size.width(), size.height());
}

Display displayForWindow(const QList<Display>& displays, QPointF point) {
  Display best = displays.first();
  qreal bestDistance = std::numeric_limits<qreal>::infinity();
  for (const Display& display : displays) {
    const QRectF area = workArea(display);
    const qreal dx = std::max({area.left() - point.x(), point.x() - area.right(), qreal(0)});
    const qreal dy = std::max({area.top() - point.y(), point.y() - area.bottom(), qreal(0)});
    const qreal distance = dx * dx + dy * dy;
    if (distance < bestDistance) {
      bestDistance = distance;
      best = display;
    }
  }
  return best;
}

}  // namespace zelk
