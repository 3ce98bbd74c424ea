#include <gtest/gtest.h>

#include "ui/window/window_geometry.h"
#include "tests/support/fake_window.h"

namespace zelk {
namespace {

using test::display;

struct SizeCase {
  const char* name;
  QSizeF workArea;
  QSizeF preferred;
};

TEST(PreferredWindowSize, FollowsTheWorkArea) {
  const SizeCase cases[] = {
      {"full HD is capped at 1440 x 920", {1920, 1040}, {1440, 920}},
      {"a 125 % laptop keeps the height margin", {1536, 816}, {1440, 752}},
      {"a small laptop keeps 32 px on each side", {1366, 728}, {1302, 712}},
      {"the roomy margins start at 1000 x 760", {1000, 760}, {936, 696}},
      {"just below that the margins shrink to 8", {999, 759}, {983, 743}},
      {"a tiny area still gives a window", {10, 10}, {1, 1}},
  };
  for (const SizeCase& c : cases) {
    EXPECT_EQ(preferredWindowSize(c.workArea), c.preferred) << c.name;
  }
}

TEST(PreferredWindowBounds, CentresInTheWorkAreaWithoutRounding) {
  EXPECT_EQ(preferredWindowBounds(display("a", {1920, 1080}, QPointF(0, 0), QSizeF(1920, 1040))),
            QRectF(240, 60, 1440, 920));
  // A work area that does not start at the origin (taskbar on the left, a second display).
  EXPECT_EQ(preferredWindowBounds(display("b", {1366, 768}, QPointF(1920, 40), QSizeF(1366, 728))),
            QRectF(1920 + 32, 40 + 8, 1302, 712));
  // Without visible values the full size is the work area; halves stay halves.
  EXPECT_EQ(preferredWindowBounds(display("c", {999, 759})), QRectF(8, 8, 983, 743));
  EXPECT_EQ(preferredWindowBounds(display("d", {1521, 985})), QRectF(40.5, 32.5, 1440, 920));
}

TEST(DisplayForWindow, PicksTheNearestDisplayAndTheFirstOnATie) {
  const QList<Display> displays = {display("left", {1000, 800}, QPointF(0, 0), QSizeF(1000, 800)),
                                   display("right", {1000, 800}, QPointF(1200, 0), QSizeF(1000, 800))};
  struct Case {
    const char* name;
    QPointF point;
    const char* expected;
  } cases[] = {
      {"inside the first", {500, 400}, "left"},
      {"inside the second", {1500, 400}, "right"},
      {"in the gap, nearer the second", {1150, 400}, "right"},
      {"in the gap, nearer the first", {1050, 400}, "left"},
      {"exactly between them", {1100, 400}, "left"},
      {"on the edge of the second", {1200, 400}, "right"},
      {"far below the second", {1600, 5000}, "right"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(displayForWindow(displays, c.point).id, QString::fromLatin1(c.expected)) << c.name;
}

}  // namespace
}  // namespace zelk
