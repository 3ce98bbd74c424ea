#pragma once

#include <functional>

#include <windows.h>

#include "ui/window/host_window_control.h"

namespace zelk::win32 {

// The host's top-level window driven through the Windows API. Destroying it
// ends the application, which must not happen inside the application's own
// code, nor inside a loop of a dialog of it: `endProgram` asks the host, which
// destroys the window once its own loop is back at its top.
class Win32HostWindowControl final : public HostWindowControl {
 public:
  Win32HostWindowControl(HWND window, std::function<void()> endProgram);
  ~Win32HostWindowControl() override;

  bool exists() const override;
  void setTitleBarHidden(bool hidden) override;
  void setNormal() override;
  void setFullScreen(bool on) override;
  void setMaximizable(bool on) override;
  void setResizable(bool on) override;
  void setMinimumSize(double width, double height) override;
  void setBackground(std::uint32_t rgb) override;
  void setTitle(const std::u16string& title) override;
  void setSkipTaskbar(bool skip) override;
  void show() override;
  void hide() override;
  void focus() override;
  void minimize() override;
  void restore() override;
  bool isMinimized() const override;
  bool isVisible() const override;
  HostWindowRect bounds() const override;
  void setBounds(const HostWindowRect& bounds) override;
  HostWindowRect workAreaAtCursor() const override;
  void startDragging() override;
  void close() override;
  void destroy() override;
  HostWindowMessage onMessage(std::uint32_t message, std::uintptr_t wParam, std::intptr_t lParam,
                              std::intptr_t* result) override;
  void setPreventClose(bool on) override { m_preventClose = on; }

 private:
  double scale() const;
  void setStyle(LONG_PTR bits, bool on, int index);

  HWND m_window;
  std::function<void()> m_endProgram;
  bool m_preventClose = false;
  double m_minimumWidth = 1;
  double m_minimumHeight = 1;
  HBRUSH m_background = nullptr;
  bool m_fullScreen = false;
  WINDOWPLACEMENT m_placementBeforeFullScreen{};
  LONG_PTR m_styleBeforeFullScreen = 0;
};

}  // namespace zelk::win32
