#pragma once

#include <QIcon>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QWidget>

#include "ui/theme/theme.h"

namespace zelk {

// Icon-font code points of the dashboard's glyphs.
namespace DashboardGlyph {
inline constexpr char32_t connect = 0xE8AC;     // power
inline constexpr char32_t disconnect = 0xE14C;  // clear
inline constexpr char32_t reconnect = 0xE5D5;   // refresh
inline constexpr char32_t node = 0xE875;        // dns
inline constexpr char32_t subscription = 0xE064;
inline constexpr char32_t group = 0xE53B;       // layers
inline constexpr char32_t frontProxy = 0xE157;  // link
inline constexpr char32_t route = 0xE0B6;       // call split
inline constexpr char32_t search = 0xE8B6;
inline constexpr char32_t check = 0xE86C;      // check circle
inline constexpr char32_t unchecked = 0xE836;  // radio unchecked
inline constexpr char32_t person = 0xE7FD;
inline constexpr char32_t chevron = 0xE5CC;
inline constexpr char32_t noProxy = 0xE14B;  // block
inline constexpr char32_t speed = 0xE9E4;
inline constexpr char32_t play = 0xE037;
inline constexpr char32_t stop = 0xE047;
inline constexpr char32_t close = 0xE5CD;
}  // namespace DashboardGlyph

// One glyph of the icon font as an icon of `size` pixels in `color`.
inline QIcon glyphIcon(char32_t glyph, const QColor& color, int size = 18) {
  QPixmap pixmap(size * 2, size * 2);
  pixmap.setDevicePixelRatio(2);
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  painter.setFont(AppTheme::iconFont(size));
  painter.setPen(color);
  painter.drawText(QRect(0, 0, size, size), Qt::AlignCenter, AppTheme::icon(glyph));
  painter.end();
  return QIcon(pixmap);
}

// The rounded panel behind a dashboard card: `fill` with a 1 px divider border.
inline void paintDashboardPanel(QWidget* widget, const QColor& fill, qreal radius = 12) {
  QPainter painter(widget);
  painter.setRenderHint(QPainter::Antialiasing);
  QPainterPath shape;
  shape.addRoundedRect(QRectF(widget->rect()).adjusted(0.5, 0.5, -0.5, -0.5), radius, radius);
  painter.fillPath(shape, fill);
  painter.setPen(AppTheme::shared().colors.divider);
  painter.drawPath(shape);
}

// The page's colour, a little see-through: cards floating over the map.
inline QColor floatingPanelFill() {
  QColor fill = AppTheme::shared().colors.pageBackground;
  fill.setAlpha(215);
  return fill;
}

}  // namespace zelk
