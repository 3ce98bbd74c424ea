#include "ui/window/qt_window_facility.h"

#include <stdexcept>

#include <QCloseEvent>
#include <QCursor>
#include <QGuiApplication>
#include <QLayout>
#include <QScreen>
#include <QTimer>
#include <QWindow>

#include "ui/window/window_geometry.h"

namespace zelk {

namespace {

SharedResult<> done() { return SharedResult<>::completed(); }

template <typename T>
SharedResult<T> failed(const char* what) {
  return SharedResult<T>::failed(std::make_exception_ptr(std::runtime_error(what)));
}

Display displayOf(const QScreen* screen) {
  const QRect full = screen->geometry();
  const QRect visible = screen->availableGeometry();
  return Display{screen->name(), QSizeF(full.size()), QPointF(visible.topLeft()), QSizeF(visible.size())};
}

}  // namespace

QtWindowFacility::QtWindowFacility(QWidget* window, QObject* parent)
    : WindowFacility(parent), m_window(window) {
  if (window != nullptr) window->installEventFilter(this);
}

QWidget* QtWindowFacility::requireWindow() const {
  if (m_window.isNull()) throw std::runtime_error("the main window is gone");
  return m_window.data();
}

void QtWindowFacility::setFlag(Qt::WindowType flag, bool on) {
  QWidget* window = requireWindow();
  if (window->windowFlags().testFlag(flag) == on) return;
  // Changing flags re-creates the native window and hides it; keep it shown.
  const bool wasVisible = window->isVisible();
  window->setWindowFlag(flag, on);
  if (wasVisible) window->show();
}

void QtWindowFacility::applySize(QSize size) {
  QWidget* window = requireWindow();
  if (!m_resizable) {
    window->setFixedSize(size);
  } else {
    window->resize(size);
  }
}

SharedResult<> QtWindowFacility::ensureInitialized() {
  if (m_window.isNull()) return failed<void>("the main window is gone");
  return done();
}

SharedResult<> QtWindowFacility::setOptions(const WindowOptions& options) {
  try {
    QWidget* window = requireWindow();
    setFlag(Qt::FramelessWindowHint, options.titleBarHidden);
    window->setWindowState(Qt::WindowNoState);
    const QSize size = options.size.toSize();
    applySize(size);
    if (options.center) {
      QScreen* screen = QGuiApplication::screenAt(QCursor::pos());
      if (screen == nullptr) screen = QGuiApplication::primaryScreen();
      if (screen != nullptr) {
        const QRect area = screen->availableGeometry();
        window->move(area.left() + (area.width() - size.width()) / 2,
                     area.top() + (area.height() - size.height()) / 2);
      }
    }
    if (m_resizable) window->setMinimumSize(options.minimumSize.toSize());
    QPalette palette = window->palette();
    palette.setColor(QPalette::Window, options.backgroundColor);
    window->setPalette(palette);
    window->setAutoFillBackground(true);
    m_skipTaskbar = options.skipTaskbar;
    window->setWindowTitle(options.title);
    return done();
  } catch (...) {
    return SharedResult<>::failed(std::current_exception());
  }
}

SharedResult<> QtWindowFacility::setFullScreen(bool on) {
  if (m_window.isNull()) return failed<void>("the main window is gone");
  Qt::WindowStates state = m_window->windowState();
  state.setFlag(Qt::WindowFullScreen, on);
  m_window->setWindowState(state);
  return done();
}

SharedResult<> QtWindowFacility::setMaximizable(bool on) {
  try {
    setFlag(Qt::WindowMaximizeButtonHint, on);
    return done();
  } catch (...) {
    return SharedResult<>::failed(std::current_exception());
  }
}

SharedResult<> QtWindowFacility::setResizable(bool on) {
  if (m_window.isNull()) return failed<void>("the main window is gone");
  m_resizable = on;
  if (on) {
    m_window->setMinimumSize(1, 1);
    m_window->setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
  } else {
    m_window->setFixedSize(m_window->size());
  }
  return done();
}

SharedResult<> QtWindowFacility::setPreventClose(bool on) {
  m_preventClose = on;
  return done();
}

SharedResult<> QtWindowFacility::waitForFrame() {
  if (m_window.isNull()) return failed<void>("the main window is gone");
  if (QLayout* layout = m_window->layout()) layout->activate();
  m_window->update();
  // A hidden window draws nothing; its content has been laid out and is
  // drawn when shown, so the next turn of the event loop counts as the frame.
  SharedResult<> frame;
  QTimer::singleShot(0, this, [frame]() mutable { frame.complete(); });
  return frame;
}

SharedResult<> QtWindowFacility::show() {
  if (m_window.isNull()) return failed<void>("the main window is gone");
  m_window->show();
  m_window->raise();
  return done();
}

SharedResult<> QtWindowFacility::hide() {
  if (m_window.isNull()) return failed<void>("the main window is gone");
  m_window->hide();
  return done();
}

SharedResult<> QtWindowFacility::focus() {
  if (m_window.isNull()) return failed<void>("the main window is gone");
  m_window->activateWindow();
  return done();
}

SharedResult<> QtWindowFacility::minimize() {
  if (m_window.isNull()) return failed<void>("the main window is gone");
  if (!m_window->isVisible()) m_window->show();
  m_window->showMinimized();
  return done();
}

SharedResult<> QtWindowFacility::restore() {
  if (m_window.isNull()) return failed<void>("the main window is gone");
  m_window->setWindowState(m_window->windowState() & ~Qt::WindowMinimized);
  return done();
}

SharedResult<bool> QtWindowFacility::isMinimized() {
  if (m_window.isNull()) return failed<bool>("the main window is gone");
  return SharedResult<bool>::completed(m_window->isMinimized());
}

SharedResult<bool> QtWindowFacility::isVisible() {
  if (m_window.isNull()) return failed<bool>("the main window is gone");
  return SharedResult<bool>::completed(m_window->isVisible());
}

SharedResult<> QtWindowFacility::setSkipTaskbar(bool skip) {
  // X11 and Wayland give an application no portable say over the taskbar; a
  // window hidden to the tray has no entry anyway, so the wish is only kept.
  m_skipTaskbar = skip;
  return done();
}

SharedResult<QRectF> QtWindowFacility::bounds() {
  if (m_window.isNull()) return failed<QRectF>("the main window is gone");
  return SharedResult<QRectF>::completed(QRectF(m_window->geometry()));
}

SharedResult<> QtWindowFacility::setBounds(const QRectF& bounds) {
  try {
    QWidget* window = requireWindow();
    const QRect rect = bounds.toRect();
    applySize(rect.size());
    window->move(rect.topLeft());
    return done();
  } catch (...) {
    return SharedResult<>::failed(std::current_exception());
  }
}

SharedResult<> QtWindowFacility::startDragging() {
  if (m_window.isNull()) return failed<void>("the main window is gone");
  if (QWindow* handle = m_window->windowHandle()) handle->startSystemMove();
  return done();
}

SharedResult<> QtWindowFacility::close() {
  if (m_window.isNull()) return failed<void>("the main window is gone");
  m_window->close();
  return done();
}

SharedResult<> QtWindowFacility::destroy() {
  if (m_window.isNull()) return failed<void>("the main window is gone");
  m_window->removeEventFilter(this);
  m_window->deleteLater();
  return done();
}

bool QtWindowFacility::eventFilter(QObject* watched, QEvent* event) {
  if (watched == m_window.data() && event->type() == QEvent::Close) {
    event->ignore();
    if (m_preventClose) {
      emit closeRequested();
    } else {
      // Closing without the close event ends the program: the host ends when
      // its window is destroyed.
      m_window->deleteLater();
    }
    return true;
  }
  return WindowFacility::eventFilter(watched, event);
}

SharedResult<QList<Display>> QtDisplayList::displays() {
  QList<Display> all;
  for (const QScreen* screen : QGuiApplication::screens()) all.append(displayOf(screen));
  return SharedResult<QList<Display>>::completed(all);
}

SharedResult<Display> QtDisplayList::primaryDisplay() {
  const QScreen* screen = QGuiApplication::primaryScreen();
  if (screen == nullptr) return failed<Display>("no display");
  return SharedResult<Display>::completed(displayOf(screen));
}

SharedResult<QPointF> QtDisplayList::cursorPosition() {
  return SharedResult<QPointF>::completed(QPointF(QCursor::pos()));
}

}  // namespace zelk
