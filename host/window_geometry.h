#pragma once

#include <cstdint>
#include <optional>

namespace zelk::host {

struct ScreenPoint {
  int x = 0;
  int y = 0;
  bool operator==(const ScreenPoint&) const = default;
};

// A screen rectangle with exclusive right and bottom edges.
struct ScreenRect {
  int left = 0;
  int top = 0;
  int right = 0;
  int bottom = 0;
  bool operator==(const ScreenRect&) const = default;
};

inline constexpr unsigned kDefaultDpi = 96;

// The top-level window's place for a size given in 96-dpi units, scaled to
// the monitor's DPI (each product truncated).
ScreenRect scaledWindowRect(ScreenPoint origin, int width, int height, unsigned dpi);

// The floating bubble is designed on a 124-unit canvas, 111 pixels wide at 96 dpi.
inline constexpr int kBubbleSide = 111;
inline constexpr int kBubbleMargin = 12;
inline constexpr double kBubbleCanvas = 124.0;

// The bubble's side in pixels at a DPI: ceil(111 x dpi / 96), in single precision.
int bubbleSide(unsigned dpi);
// The first place: the margin (scaled) from the right edge of the work area,
// centred vertically.
ScreenPoint initialBubblePosition(const ScreenRect& workArea, unsigned dpi);
// Keeps a square of `side` inside the work area; the left and top edges win
// when the area is smaller than the square.
ScreenPoint clampToWorkArea(ScreenPoint position, int side, const ScreenRect& workArea);

// Press, move and release of the left button on the bubble: a release before
// the cursor has gone the system's drag distance on either axis is a click,
// anything further only drags.
class BubbleDrag {
 public:
  void press(ScreenPoint cursor, ScreenPoint position);
  // Where the bubble goes (before clamping) for this cursor position;
  // nothing while not pressed or still within the drag distance.
  std::optional<ScreenPoint> step(ScreenPoint cursor, int dragWidth, int dragHeight);
  // Ends the drag; true when it was a click.
  bool release();
  // Ends the drag without a click (the system took the mouse away).
  void cancel();

  bool pressed() const { return m_pressed; }
  bool moved() const { return m_moved; }

 private:
  bool m_pressed = false;
  bool m_moved = false;
  ScreenPoint m_pressPoint;
  ScreenPoint m_startPosition;
};

}  // namespace zelk::host
