#pragma once

#include <memory>

#include <QPointer>
#include <QWidget>

#include "ui/window/host_window_control.h"
#include "ui/window/window_facility.h"

namespace zelk {

// The window facility where the host owns the top-level window (Windows):
// every call goes to that window, while the application's view is a child of
// it. A close request reaches the application through the host's message
// hook, which hands it on here.
class HostWindowFacility final : public WindowFacility {
  Q_OBJECT
 public:
  HostWindowFacility(std::unique_ptr<HostWindowControl> control, QWidget* view, QObject* parent = nullptr);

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
  // Closes the application's open dialogs and popup menus (a dialog run with
  // exec returns as cancelled), then asks the host to destroy the window.
  SharedResult<> destroy() override;

  // A message of the host's top-level window, from the host's hook: nonzero
  // when handled, with the message's result in *result. A close request the
  // application keeps reaches closeRequested() on a later turn of the loop.
  int onHostMessage(std::uint32_t message, std::uintptr_t wParam, std::intptr_t lParam,
                    std::intptr_t* result);

  HostWindowControl& control() { return *m_control; }

 private:
  template <typename Action>
  SharedResult<> act(Action action);
  void closeDialogs();

  std::unique_ptr<HostWindowControl> m_control;
  QPointer<QWidget> m_view;
};

}  // namespace zelk
