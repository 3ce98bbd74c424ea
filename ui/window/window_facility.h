#pragma once

#include <optional>

#include <QColor>
#include <QList>
#include <QObject>
#include <QPointF>
#include <QRectF>
#include <QSizeF>
#include <QString>

#include "core/base/shared_result.h"

namespace zelk {

// One display as the system reports it, in logical pixels. The visible
// position and size describe the work area without the taskbar.
struct Display {
  QString id;
  QSizeF size;
  std::optional<QPointF> visiblePosition;
  std::optional<QSizeF> visibleSize;

  bool operator==(const Display&) const = default;
};

// The rectangle a window may use on `display`.
QRectF workArea(const Display& display);

// Everything the window configuration sets in one call, applied in a fixed
// order by the facility (see WindowFacility::setOptions).
struct WindowOptions {
  QSizeF size;
  bool center = true;
  QSizeF minimumSize{1, 1};
  QColor backgroundColor;
  bool skipTaskbar = false;
  QString title;
  bool titleBarHidden = true;
};

// The main window as the application drives it. The window belongs to the
// host; every call is asynchronous because a real window manager may take
// its time (or never answer), and callers put their own limits on it.
class WindowFacility : public QObject {
  Q_OBJECT
 public:
  using QObject::QObject;
  ~WindowFacility() override = default;

  virtual SharedResult<> ensureInitialized() = 0;
  // Applied in this order: title-bar style; leave full screen, un-maximize and
  // restore a minimized window; size; centre on the work area of the display
  // under the mouse pointer (else the primary one); minimum size; background;
  // taskbar entry; title.
  virtual SharedResult<> setOptions(const WindowOptions& options) = 0;
  virtual SharedResult<> setFullScreen(bool on) = 0;
  virtual SharedResult<> setMaximizable(bool on) = 0;
  virtual SharedResult<> setResizable(bool on) = 0;
  // While on, closing the window emits closeRequested() instead of closing it.
  virtual SharedResult<> setPreventClose(bool on) = 0;
  // Completes once the window's content has been laid out and drawn once.
  virtual SharedResult<> waitForFrame() = 0;
  virtual SharedResult<> show() = 0;
  virtual SharedResult<> hide() = 0;
  virtual SharedResult<> focus() = 0;
  virtual SharedResult<> minimize() = 0;
  virtual SharedResult<> restore() = 0;
  virtual SharedResult<bool> isMinimized() = 0;
  virtual SharedResult<bool> isVisible() = 0;
  virtual SharedResult<> setSkipTaskbar(bool skip) = 0;
  virtual SharedResult<QRectF> bounds() = 0;
  virtual SharedResult<> setBounds(const QRectF& bounds) = 0;
  virtual SharedResult<> startDragging() = 0;
  // Asks the window to close: with prevent-close on this arrives as closeRequested().
  virtual SharedResult<> close() = 0;
  // Destroys the window, which ends the program.
  virtual SharedResult<> destroy() = 0;

 signals:
  void closeRequested();
};

// The displays of the system.
class DisplayList {
 public:
  virtual ~DisplayList() = default;
  virtual SharedResult<QList<Display>> displays() = 0;
  virtual SharedResult<Display> primaryDisplay() = 0;
  virtual SharedResult<QPointF> cursorPosition() = 0;
};

}  // namespace zelk
