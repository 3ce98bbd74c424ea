#include "host/window_geometry.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace zelk::host {

ScreenRect scaledWindowRect(ScreenPoint origin, int width, int height, unsigned dpi) {
  const double scale = static_cast<double>(dpi) / kDefaultDpi;
  const int x = static_cast<int>(origin.x * scale);
  const int y = static_cast<int>(origin.y * scale);
  return {x, y, x + static_cast<int>(width * scale), y + static_cast<int>(height * scale)};
}

namespace {
float bubbleScale(unsigned dpi) { return static_cast<float>(dpi) / static_cast<float>(kDefaultDpi); }
}  // namespace

int bubbleSide(unsigned dpi) {
  return static_cast<int>(std::ceil(static_cast<float>(kBubbleSide) * bubbleScale(dpi)));
}

ScreenPoint initialBubblePosition(const ScreenRect& workArea, unsigned dpi) {
  const int side = bubbleSide(dpi);
  const int margin = static_cast<int>(static_cast<float>(kBubbleMargin) * bubbleScale(dpi));
  return {workArea.right - margin - side, workArea.top + (workArea.bottom - workArea.top - side) / 2};
}

ScreenPoint clampToWorkArea(ScreenPoint position, int side, const ScreenRect& workArea) {
  return {std::clamp(position.x, workArea.left, std::max(workArea.left, workArea.right - side)),
          std::clamp(position.y, workArea.top, std::max(workArea.top, workArea.bottom - side))};
}

void BubbleDrag::press(ScreenPoint cursor, ScreenPoint position) {
  m_pressed = true;
  m_moved = false;
  m_pressPoint = cursor;
  m_startPosition = position;
}

std::optional<ScreenPoint> BubbleDrag::step(ScreenPoint cursor, int dragWidth, int dragHeight) {
  if (!m_pressed) return std::nullopt;
  const int dx = cursor.x - m_pressPoint.x;
  const int dy = cursor.y - m_pressPoint.y;
  if (!m_moved) {
    if (std::abs(dx) < dragWidth && std::abs(dy) < dragHeight) return std::nullopt;
    m_moved = true;
  }
  return ScreenPoint{m_startPosition.x + dx, m_startPosition.y + dy};
}

bool BubbleDrag::release() {
  const bool click = m_pressed && !m_moved;
  cancel();
  return click;
}

void BubbleDrag::cancel() { m_pressed = m_moved = false; }

}  // namespace zelk::host
