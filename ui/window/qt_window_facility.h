#pragma once

#include <QPointer>
#include <QWidget>

#include "ui/window/window_facility.h"

namespace zelk {

// The window facility over the host's top-level window. Qt answers every call
// at once, except the frame, which comes on a later turn of the event loop.
class QtWindowFacility final : public WindowFacility {
  Q_OBJECT
 public:
  explicit QtWindowFacility(QWidget* window, QObject* parent = nullptr);

  SharedResult<> ensureInitialized() override;
  SharedResult<> setOptions(const WindowOptions& options) override;
  SharedResult<> setFullScreen(bool on) override;
  SharedResult<> setMaximizable(bool on) override;
  SharedResult<> setResizable(bool on) override;
  SharedResult<> setPreventClose(bool on) override;
  SharedResult<> waitForFrame() override;
  SharedResult<> show() override;
  SharedResult<> hide() override;
  SharedResult<> focus() override;
  SharedResult<> minimize() override;
  SharedResult<> restore() override;
  SharedResult<bool> isMinimized() override;
  SharedResult<bool> isVisible() override;
  SharedResult<> setSkipTaskbar(bool skip) override;
  SharedResult<QRectF> bounds() override;
  SharedResult<> setBounds(const QRectF& bounds) override;
  SharedResult<> startDragging() override;
  SharedResult<> close() override;
  SharedResult<> destroy() override;

  bool skipsTaskbar() const { return m_skipTaskbar; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  QWidget* requireWindow() const;
  void setFlag(Qt::WindowType flag, bool on);
  void applySize(QSize size);

  QPointer<QWidget> m_window;
  bool m_preventClose = false;
  bool m_resizable = true;
  bool m_skipTaskbar = false;
};

// The displays as Qt sees its screens.
class QtDisplayList final : public DisplayList {
 public:
  SharedResult<QList<Display>> displays() override;
  SharedResult<Display> primaryDisplay() override;
  SharedResult<QPointF> cursorPosition() override;
};

}  // namespace zelk
