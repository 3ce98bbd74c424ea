#pragma once

#include <cstdint>
#include <string>

namespace zelk {

// A rectangle in device-independent pixels (the toolkit's logical pixels).
struct HostWindowRect {
  double left = 0;
  double top = 0;
  double width = 0;
  double height = 0;

  bool operator==(const HostWindowRect&) const = default;
};

// What a message to the host's top-level window means to the application.
enum class HostWindowMessage {
  // Not the application's: the host goes on with it.
  NotHandled,
  // Handled here; the host answers it with the given result.
  Handled,
  // The user asked to close the window while the application keeps it: the
  // host does not close it, the application decides.
  CloseRequested,
};

// The top-level window that the Windows host owns and the application drives
// (its own view is a child of it). Plain C++: the Windows implementation
// lives in win32/, tests use a fake. Every call acts at once.
class HostWindowControl {
 public:
  virtual ~HostWindowControl() = default;

  virtual bool exists() const = 0;
  virtual void setTitleBarHidden(bool hidden) = 0;
  // Leaves full screen, un-maximizes and restores a minimized window.
  virtual void setNormal() = 0;
  virtual void setFullScreen(bool on) = 0;
  virtual void setMaximizable(bool on) = 0;
  virtual void setResizable(bool on) = 0;
  virtual void setMinimumSize(double width, double height) = 0;
  virtual void setBackground(std::uint32_t rgb) = 0;
  virtual void setTitle(const std::u16string& title) = 0;
  virtual void setSkipTaskbar(bool skip) = 0;
  virtual void show() = 0;
  virtual void hide() = 0;
  virtual void focus() = 0;
  virtual void minimize() = 0;
  virtual void restore() = 0;
  virtual bool isMinimized() const = 0;
  virtual bool isVisible() const = 0;
  virtual HostWindowRect bounds() const = 0;
  virtual void setBounds(const HostWindowRect& bounds) = 0;
  // The work area (without the taskbar) of the display under the pointer.
  virtual HostWindowRect workAreaAtCursor() const = 0;
  virtual void startDragging() = 0;
  // Asks the window to close, as its close button does.
  virtual void close() = 0;
  // Asks for the window's end: the host destroys it, which ends the
  // application and the program, once no call of the application is on the
  // stack (a dialog's loop included).
  virtual void destroy() = 0;
  // Offered every message of the top-level window before the host acts.
  virtual HostWindowMessage onMessage(std::uint32_t message, std::uintptr_t wParam, std::intptr_t lParam,
                                      std::intptr_t* result) = 0;
  // While on, a close request is the application's (CloseRequested).
  virtual void setPreventClose(bool on) = 0;
};

}  // namespace zelk
