/*
 * Runs placeDropdownMenu and dropdownRowHeight on plain numbers, with no widget involved. One
 * table drives the placement test: each row gives a field, the space around it and the text
 * metrics, together with the rectangle and side expected back, or nullopt when the menu must stay
 * shut. The expected numbers follow from a gap of 4 beside the field, 8 kept free at the window
 * edge and 8 added to the rows' own height.
 */
#include <gtest/gtest.h>

#include "ui/widgets/dropdown_placement.h"

namespace zelk {
namespace {

TEST(DropdownPlacement, PlacesTheMenuBelowAboveOrNowhere) {
  struct Case {
    const char* shows;
    QRectF field;
    QSizeF overlay;
    qreal bottomInset;
    qreal fontSize;
    qreal textScale;
    int options;
    // Caps the whole menu, not just its rows: ten rows of 36 plus 8 make 368, which is cut to 288.
    qreal maxHeight;
    std::optional<QRectF> expected;
    // Compared only when a placement is expected; the nullopt rows carry false as a filler.
    bool above;
  };
  const QSizeF window(800, 600);
  // clang-format off
  const Case cases[] = {
      {"ten 12-point rows of 36 capped at the max height", {100, 100, 200, 40}, window, 0, 12, 1, 10, 288,
       QRectF(100, 144, 200, 288), false},
      {"a short menu opens below", {100, 400, 200, 40}, window, 0, 12, 1, 2, 288, QRectF(100, 444, 200, 80), false},
      {"bigger text makes taller rows", {0, 0, 300, 40}, window, 0, 20, 1, 3, 288, QRectF(0, 44, 300, 140), false},
      {"text scaling counts", {0, 0, 300, 40}, window, 0, 12, 1.5, 2, 288, QRectF(0, 44, 300, 2 * 41.2 + 8), false},
      {"near the bottom with more room above opens upwards", {100, 500, 200, 40}, window, 0, 12, 1, 10, 288,
       QRectF(100, 208, 200, 288), true},
      {"equal room below and above opens below, cut to the room", {100, 280, 200, 40}, window, 0, 12, 1, 10, 288,
       QRectF(100, 324, 200, 268), false},
      {"upwards the menu is cut to the room above", {100, 200, 200, 40}, QSizeF(800, 260), 0, 12, 1, 10, 288,
       QRectF(100, 8, 200, 188), true},
      {"the bottom inset shrinks the room below", {100, 400, 200, 40}, window, 150, 12, 1, 4, 288,
       QRectF(100, 244, 200, 152), true},
      {"a field wider than the room left is cut at the right edge", {700, 100, 200, 40}, window, 0, 12, 1, 2, 288,
       QRectF(700, 144, 100, 80), false},
      {"a field hanging off the left edge starts at 0", {-50, 100, 200, 40}, window, 0, 12, 1, 2, 288,
       QRectF(0, 144, 150, 80), false},
      {"a field right of the window does not open", {850, 100, 200, 40}, window, 0, 12, 1, 2, 288, std::nullopt, false},
      {"a field left of the window does not open", {-300, 100, 200, 40}, window, 0, 12, 1, 2, 288, std::nullopt, false},
      {"a field below the window does not open", {100, 640, 200, 40}, window, 0, 12, 1, 2, 288, std::nullopt, false},
      {"a field above the window does not open", {100, -40, 200, 40}, window, 0, 12, 1, 2, 288, std::nullopt, false},
      {"a field partly below the bottom edge opens above", {100, 580, 200, 40}, window, 0, 12, 1, 2, 288,
       QRectF(100, 496, 200, 80), true},
      {"no room on either side does not open", {0, 0, 200, 40}, QSizeF(800, 50), 0, 12, 1, 2, 288, std::nullopt, false},
  };
  // clang-format on
  for (const Case& c : cases) {
    // With the field at y 280 and 40 high, the room below is 600 - 324 - 8 = 268 and the room
    // above is 280 - 4 - 8 = 268; the tie goes below.
    const auto placement =
        placeDropdownMenu(c.field, c.overlay, c.bottomInset, c.fontSize, c.textScale, c.options, c.maxHeight);
    // A mismatch ends the test here, since the checks further down read both optionals.
    ASSERT_EQ(placement.has_value(), c.expected.has_value()) << c.shows;
    if (!placement) continue;
    EXPECT_NEAR(placement->rect.x(), c.expected->x(), 1e-9) << c.shows;
    EXPECT_NEAR(placement->rect.y(), c.expected->y(), 1e-9) << c.shows;
    EXPECT_NEAR(placement->rect.width(), c.expected->width(), 1e-9) << c.shows;
    EXPECT_NEAR(placement->rect.height(), c.expected->height(), 1e-9) << c.shows;
    EXPECT_EQ(placement->above, c.above) << c.shows;
  }
}

TEST(DropdownPlacement, RowHeight) {
  EXPECT_EQ(dropdownRowHeight(12), 36);  // 32.8 is raised to the minimum
  // 14 * 1.4 + 16 is 35.6, still under the minimum of 36.
  EXPECT_EQ(dropdownRowHeight(14), 36);
  // 20 * 1.4 + 16 is 44, the first size here that clears the minimum.
  EXPECT_NEAR(dropdownRowHeight(20), 44, 1e-9);
}

}  // namespace
}  // namespace zelk
