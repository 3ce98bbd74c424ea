#pragma once

#include <functional>
#include <memory>

#include <QPoint>
#include <QPointer>
#include <QWidget>

#include "host/floating_traffic_channel.h"
#include "host/window_geometry.h"

namespace zelk::host {

class FloatingTrafficBubble;

// The small round bubble with the product name and the rates, floating above
// every window, also while the main window is hidden in the tray. A click
// asks for the main window ("showMain"), its context menu turns it off
// ("close"), and it can be dragged anywhere inside the screens' work areas.
class FloatingTrafficWindow final : public FloatingTrafficView {
 public:
  using EventCallback = std::function<void(const char* event)>;

  FloatingTrafficWindow();
  ~FloatingTrafficWindow() override;

  void attach(QWidget* mainWindow, EventCallback onEvent);
  bool update(const FloatingTrafficModel& model) override;
  void dispose() override;
  // Shows the bubble when it is enabled and the main window exists, else hides it.
  void sync();

  const FloatingTrafficModel& model() const { return m_model; }
  QWidget* bubble() const;

  // Side of the bubble in logical pixels, and its first place: 12 pixels from
  // the right edge of the work area, centred vertically.
  static constexpr int kSide = kBubbleSide;
  static constexpr int kMargin = kBubbleMargin;
  static QPoint initialPosition(const QRect& workArea);
  // Keeps a bubble of `side` inside `workArea`; the left and top edges win
  // when the area is smaller than the bubble.
  static QPoint clampToWorkArea(QPoint position, int side, const QRect& workArea);

 private:
  friend class FloatingTrafficBubble;
  void emitEvent(const char* event);
  void closeFromBubble();

  FloatingTrafficModel m_model;
  QPointer<QWidget> m_mainWindow;
  EventCallback m_onEvent;
  std::unique_ptr<FloatingTrafficBubble> m_bubble;
  bool m_placed = false;
  QPoint m_position;
};

}  // namespace zelk::host
