/*
 * Computes where a menu goes from plain numbers, without touching a widget: height first, then
 * side, then horizontal clipping.
 */
#include "ui/widgets/dropdown_placement.h"

#include <algorithm>

namespace zelk {

// Size 12 gives 32.8 and is raised to 36; size 16 gives 38.4.
qreal dropdownRowHeight(qreal fontSize, qreal textScale) {
  return std::max(fontSize * textScale * 1.4 + 16, 36.0);
}

std::optional<DropdownMenuPlacement> placeDropdownMenu(const QRectF& field, const QSizeF& overlay,
                                                       qreal bottomInset, qreal fontSize, qreal textScale,
                                                       int optionCount, qreal menuMaxHeight) {
  const qreal x = field.x();
  const qreal y = field.y();
  const qreal w = field.width();
  const qreal h = field.height();
  const qreal W = overlay.width();
  const qreal H = overlay.height();

  // A field scrolled entirely above or below the window has nothing to hang a
  // menu from (the rules below would still open one above it).
  if (y + h <= 0 || y >= H) return std::nullopt;

  const qreal row = dropdownRowHeight(fontSize, textScale);
  const qreal wanted = std::min(menuMaxHeight, optionCount * row + 8);
  const qreal bottomLimit = H - bottomInset - 8;
  const qreal roomBelow = std::max(bottomLimit - y - h - 4, 0.0);
  // The 12 is a gap of 4 to the field plus a margin of 8 to the window's edge.
  const qreal roomAbove = std::max(y - 12, 0.0);

  // With H 600, a field at y 500 of height 40 and 288 wanted, 48 remain below and 488 above, so
  // the menu opens above at 208.
  const bool above = wanted > roomBelow && roomBelow < roomAbove;
  const qreal height = std::min(wanted, above ? roomAbove : roomBelow);
  if (height <= 0) return std::nullopt;
  const qreal top = above ? std::max(y - height - 4, 8.0) : std::min(bottomLimit - height, y + h + 4);

  // The inner max keeps the clamp's bounds in order for a negative width.
  const qreal left = std::clamp(x, 0.0, std::max(W, 0.0));
  const qreal width = std::max(std::min(W, x + w) - left, 0.0);
  if (width <= 0) return std::nullopt;
  return DropdownMenuPlacement{QRectF(left, top, width, height), row, above};
}

}  // namespace zelk
