#pragma once

#include <optional>

#include <QRectF>
#include <QSizeF>

namespace zelk {

// Where an open drop-down menu goes, in the coordinates of the window's
// overlay: below the field unless it does not fit there and there is more
// room above.
struct DropdownMenuPlacement {
  QRectF rect;
  qreal rowHeight = 0;
  bool above = false;
};

// Height of one menu row for a text of `fontSize` at `textScale`.
qreal dropdownRowHeight(qreal fontSize, qreal textScale = 1.0);

// Nothing when there is no room for the menu at all.
std::optional<DropdownMenuPlacement> placeDropdownMenu(const QRectF& field, const QSizeF& overlay,
                                                       qreal bottomInset, qreal fontSize, qreal textScale,
                                                       int optionCount, qreal menuMaxHeight);

}  // namespace zelk
