#include "ui/window/host_window_facility.h"

#include <stdexcept>

#include <QApplication>
#include <QDialog>
#include <QLayout>
#include <QTimer>

namespace zelk {

namespace {

template <typename T>
SharedResult<T> gone() {
  return SharedResult<T>::failed(std::make_exception_ptr(std::runtime_error("the main window is gone")));
}

}  // namespace

HostWindowFacility::HostWindowFacility(std::unique_ptr<HostWindowControl> control, QWidget* view,
                                       QObject* parent)
    : WindowFacility(parent), m_control(std::move(control)), m_view(view) {}

template <typename Action>
SharedResult<> HostWindowFacility::act(Action action) {
  if (!m_control->exists()) return gone<void>();
  action(*m_control);
  return SharedResult<>::completed();
}

SharedResult<> HostWindowFacility::ensureInitialized() {
  return act([](HostWindowControl&) {});
}

SharedResult<> HostWindowFacility::setOptions(const WindowOptions& options) {
  return act([&options](HostWindowControl& window) {
    window.setTitleBarHidden(options.titleBarHidden);
    window.setNormal();
    HostWindowRect rect = window.bounds();
    rect.width = options.size.width();
    rect.height = options.size.height();
    if (options.center) {
      const HostWindowRect area = window.workAreaAtCursor();
      rect.left = area.left + (area.width - rect.width) / 2;
      rect.top = area.top + (area.height - rect.height) / 2;
    }
    window.setBounds(rect);
    window.setMinimumSize(options.minimumSize.width(), options.minimumSize.height());
    window.setBackground(options.backgroundColor.rgb() & 0xFFFFFFu);
    window.setSkipTaskbar(options.skipTaskbar);
    window.setTitle(options.title.toStdU16String());
  });
}

SharedResult<> HostWindowFacility::setFullScreen(bool on) {
  return act([on](HostWindowControl& window) { window.setFullScreen(on); });
}

SharedResult<> HostWindowFacility::setMaximizable(bool on) {
  return act([on](HostWindowControl& window) { window.setMaximizable(on); });
}

SharedResult<> HostWindowFacility::setResizable(bool on) {
  return act([on](HostWindowControl& window) { window.setResizable(on); });
}

SharedResult<> HostWindowFacility::setPreventClose(bool on) {
  return act([on](HostWindowControl& window) { window.setPreventClose(on); });
}

SharedResult<> HostWindowFacility::waitForFrame() {
  if (!m_control->exists() || m_view.isNull()) return gone<void>();
  if (QLayout* layout = m_view->layout()) layout->activate();
  m_view->update();
  // As with any hidden window: laid out now, drawn when shown.
  SharedResult<> frame;
  QTimer::singleShot(0, this, [frame]() mutable { frame.complete(); });
  return frame;
}

SharedResult<> HostWindowFacility::show() {
  return act([](HostWindowControl& window) { window.show(); });
}

SharedResult<> HostWindowFacility::hide() {
  return act([](HostWindowControl& window) { window.hide(); });
}

SharedResult<> HostWindowFacility::focus() {
  return act([](HostWindowControl& window) { window.focus(); });
}

SharedResult<> HostWindowFacility::minimize() {
  return act([](HostWindowControl& window) { window.minimize(); });
}

SharedResult<> HostWindowFacility::restore() {
  return act([](HostWindowControl& window) { window.restore(); });
}

SharedResult<bool> HostWindowFacility::isMinimized() {
  if (!m_control->exists()) return gone<bool>();
  return SharedResult<bool>::completed(m_control->isMinimized());
}

SharedResult<bool> HostWindowFacility::isVisible() {
  if (!m_control->exists()) return gone<bool>();
  return SharedResult<bool>::completed(m_control->isVisible());
}

SharedResult<> HostWindowFacility::setSkipTaskbar(bool skip) {
  return act([skip](HostWindowControl& window) { window.setSkipTaskbar(skip); });
}

SharedResult<QRectF> HostWindowFacility::bounds() {
  if (!m_control->exists()) return gone<QRectF>();
  const HostWindowRect rect = m_control->bounds();
  return SharedResult<QRectF>::completed(QRectF(rect.left, rect.top, rect.width, rect.height));
}

SharedResult<> HostWindowFacility::setBounds(const QRectF& bounds) {
  return act([&bounds](HostWindowControl& window) {
    window.setBounds({bounds.left(), bounds.top(), bounds.width(), bounds.height()});
  });
}

SharedResult<> HostWindowFacility::startDragging() {
  return act([](HostWindowControl& window) { window.startDragging(); });
}

SharedResult<> HostWindowFacility::close() {
  return act([](HostWindowControl& window) { window.close(); });
}

SharedResult<> HostWindowFacility::destroy() {
  if (!m_control->exists()) return gone<void>();
  closeDialogs();
  m_control->destroy();
  return SharedResult<>::completed();
}

void HostWindowFacility::closeDialogs() {
  // A dialog run with exec (a file dialog: the system's own) has a loop of
  // its own on the stack, which the host waits out before the window goes:
  // closed here, each returns as if cancelled. Popup menus likewise.
  while (QWidget* popup = QApplication::activePopupWidget()) {
    if (!popup->close()) break;
  }
  // Closing one may delete another (its owner's answer to it).
  QList<QPointer<QDialog>> dialogs;
  for (QWidget* window : QApplication::topLevelWidgets()) {
    if (auto* dialog = qobject_cast<QDialog*>(window)) dialogs.append(dialog);
  }
  for (const QPointer<QDialog>& dialog : dialogs) {
    if (!dialog.isNull() && dialog->isVisible()) dialog->reject();
  }
}

int HostWindowFacility::onHostMessage(std::uint32_t message, std::uintptr_t wParam, std::intptr_t lParam,
                                      std::intptr_t* result) {
  switch (m_control->onMessage(message, wParam, lParam, result)) {
    case HostWindowMessage::NotHandled:
      return 0;
    case HostWindowMessage::Handled:
      return 1;
    case HostWindowMessage::CloseRequested:
      // The hook runs inside the host's message handling: the application
      // hears of it on its own turn of the loop.
      QMetaObject::invokeMethod(this, &HostWindowFacility::closeRequested, Qt::QueuedConnection);
      return 1;
  }
  return 0;
}

}  // namespace zelk
