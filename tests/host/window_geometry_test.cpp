#include <gtest/gtest.h>

#include "host/window_geometry.h"

namespace zelk::host {
namespace {

TEST(WindowGeometry, ScalesWithTheMonitorDpi) {
  struct Case {
    unsigned dpi;
    int side;
    ScreenPoint first;  // on a 1920 x 1040 work area at (0, 0)
  };
  const Case cases[] = {
      {96, 111, {1920 - 12 - 111, (1040 - 111) / 2}},
      {120, 139, {1920 - 15 - 139, (1040 - 139) / 2}},
      {144, 167, {1920 - 18 - 167, (1040 - 167) / 2}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(bubbleSide(c.dpi), c.side) << c.dpi;
    EXPECT_EQ(initialBubblePosition({0, 0, 1920, 1040}, c.dpi), c.first) << c.dpi;
  }
  // A work area starting above the origin: the centring truncates toward zero.
  EXPECT_EQ(initialBubblePosition({-1920, -100, 0, 10}, 96), (ScreenPoint{-123, -100 + (110 - 111) / 2}));
  // The top-level window at (10, 10), 1280 x 720 in 96-dpi units.
  EXPECT_EQ(scaledWindowRect({10, 10}, 1280, 720, 144), (ScreenRect{15, 15, 15 + 1920, 15 + 1080}));
  EXPECT_EQ(scaledWindowRect({10, 10}, 1280, 720, 96), (ScreenRect{10, 10, 1290, 730}));
}

TEST(WindowGeometry, ClampKeepsTheBubbleInsideTheWorkArea) {
  struct Case {
    const char* name;
    ScreenPoint position;
    ScreenRect area;
    ScreenPoint expected;
  };
  const Case cases[] = {
      {"inside", {100, 100}, {0, 0, 1280, 720}, {100, 100}},
      {"past the right and bottom", {1250, 700}, {0, 0, 1280, 720}, {1280 - 167, 720 - 167}},
      {"past the left and top", {-40, -5}, {0, 0, 1280, 720}, {0, 0}},
      {"second monitor's left edge", {1900, 10}, {1920, 0, 3840, 1040}, {1920, 10}},
      {"area smaller than the bubble keeps left and top", {50, 50}, {10, 20, 90, 80}, {10, 20}},
  };
  for (const Case& c : cases) EXPECT_EQ(clampToWorkArea(c.position, 167, c.area), c.expected) << c.name;
}

TEST(WindowGeometry, ShortMovesAreClicksLongerOnesDrag) {
  struct Case {
    const char* name;
    ScreenPoint to;
    bool drags;
  };
  // The system's drag distance: 4 pixels across, 6 down.
  const Case cases[] = {
      {"still", {500, 300}, false},
      {"just short on both axes", {503, 305}, false},
      {"far enough across", {496, 300}, true},
      {"far enough down", {500, 306}, true},
  };
  for (const Case& c : cases) {
    BubbleDrag drag;
    drag.press({500, 300}, {1700, 400});
    const std::optional<ScreenPoint> moved = drag.step(c.to, 4, 6);
    EXPECT_EQ(moved.has_value(), c.drags) << c.name;
    if (moved) {
      EXPECT_EQ(*moved, (ScreenPoint{1700 + c.to.x - 500, 400 + c.to.y - 300})) << c.name;
    }
    EXPECT_EQ(drag.release(), !c.drags) << c.name << ": click";
    EXPECT_FALSE(drag.pressed());
  }

  BubbleDrag drag;
  EXPECT_FALSE(drag.step({0, 0}, 4, 4)) << "no press, no move";
  EXPECT_FALSE(drag.release()) << "a release without a press is no click";
  drag.press({10, 10}, {0, 0});
  ASSERT_TRUE(drag.step({30, 10}, 4, 4));
  // Once dragging, coming back within the distance still moves and stays a drag.
  EXPECT_EQ(drag.step({11, 10}, 4, 4), (ScreenPoint{1, 0}));
  EXPECT_FALSE(drag.release());
  drag.press({10, 10}, {0, 0});
  drag.cancel();
  EXPECT_FALSE(drag.release()) << "the system took the mouse: no click";
}

}  // namespace
}  // namespace zelk::host
