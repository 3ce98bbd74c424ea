#pragma once

#include <functional>

#include <QPainter>
#include <QSize>
#include <QString>

namespace zelk {

// Paints what `draw` paints into a box of `size` at the painter's origin,
// from a pixmap kept under `key` (which must name everything `draw` depends
// on besides the size). Long lists repaint the same row cards and field
// frames every frame, and antialiased rounded shapes are costly to rasterise.
void paintCached(QPainter& painter, const QString& key, const QSize& size,
                 const std::function<void(QPainter&)>& draw);

}  // namespace zelk
