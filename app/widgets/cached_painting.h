#pragma once

#include <functional>

#include <QPainter>
#include <QPoint>
#include <QSize>
#include <QString>

namespace zelk {

// Paints what `draw` paints into a box of `size` at `topLeft` (the painter's
// origin by default), from a pixmap kept in the application's pixmap cache
// under `key`, which must name everything `draw` depends on besides the size.
// `draw` gets a painter whose origin is the box's top left. Long lists repaint
// the same row cards, field frames, pills and dots every frame, and
// antialiased rounded shapes, gradients and shaped text cost far more than a
// copy.
void paintCached(QPainter& painter, const QString& key, const QSize& size,
                 const std::function<void(QPainter&)>& draw, QPoint topLeft = QPoint(0, 0));

}  // namespace zelk
