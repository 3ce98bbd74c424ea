/*
 * Runs the drawing callback only when the pixmap cache has no entry for the key, size and device
 * pixel ratio.
 */
#include "ui/widgets/cached_painting.h"

#include <QPixmap>
#include <QPixmapCache>

namespace zelk {

void paintCached(QPainter& painter, const QString& key, const QSize& size,
                 const std::function<void(QPainter&)>& draw) {
  if (size.isEmpty()) return;
  const qreal ratio = painter.device() != nullptr ? painter.device()->devicePixelRatioF() : 1.0;
  const QString fullKey =
      QStringLiteral("zelk-cached:%1:%2x%3@%4").arg(key).arg(size.width()).arg(size.height()).arg(ratio);
  QPixmap pixmap;
  if (!QPixmapCache::find(fullKey, &pixmap)) {
    // At ratio 1.5 a 100x20 box gets 150x30 pixels, yet still draws as 100x20.
    pixmap = QPixmap(size * ratio);
    pixmap.setDevicePixelRatio(ratio);
    pixmap.fill(Qt::transparent);
    {
      // Scoped so that painting ends before the pixmap is stored.
      QPainter onPixmap(&pixmap);
      draw(onPixmap);
    }
    QPixmapCache::insert(fullKey, pixmap);
  }
  painter.drawPixmap(QPoint(0, 0), pixmap);
}

}  // namespace zelk
