#include "ui/window/win32/win32_host_window_control.h"

#include <cmath>

namespace zelk::win32 {

namespace {

constexpr double kStandardDpi = 96.0;

int toPhysical(double value, double scale) { return static_cast<int>(std::lround(value * scale)); }

HostWindowRect toLogical(const RECT& rect, double scale) {
  return {rect.left / scale, rect.top / scale, (rect.right - rect.left) / scale,
          (rect.bottom - rect.top) / scale};
}

}  // namespace

Win32HostWindowControl::Win32HostWindowControl(HWND window, std::function<void()> endProgram)
    : m_window(window), m_endProgram(std::move(endProgram)) {}

Win32HostWindowControl::~Win32HostWindowControl() {
  if (m_background != nullptr) DeleteObject(m_background);
}

bool Win32HostWindowControl::exists() const { return m_window != nullptr && IsWindow(m_window) != FALSE; }

double Win32HostWindowControl::scale() const {
  const UINT dpi = exists() ? GetDpiForWindow(m_window) : 0;
  return dpi == 0 ? 1.0 : dpi / kStandardDpi;
}

void Win32HostWindowControl::setStyle(LONG_PTR bits, bool on, int index) {
  const LONG_PTR style = GetWindowLongPtrW(m_window, index);
  const LONG_PTR wanted = on ? (style | bits) : (style & ~bits);
  if (wanted == style) return;
  SetWindowLongPtrW(m_window, index, wanted);
  // The frame is measured again with the new style.
  SetWindowPos(m_window, nullptr, 0, 0, 0, 0,
               SWP_FRAMECHANGED | SWP_NOMOVE | SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
}

void Win32HostWindowControl::setTitleBarHidden(bool hidden) { setStyle(WS_CAPTION, !hidden, GWL_STYLE); }

void Win32HostWindowControl::setNormal() {
  if (m_fullScreen) setFullScreen(false);
  // A hidden window keeps its state until shown: restoring it would show it.
  if (IsWindowVisible(m_window) && (IsIconic(m_window) || IsZoomed(m_window)))
    ShowWindow(m_window, SW_RESTORE);
}

void Win32HostWindowControl::setFullScreen(bool on) {
  if (on == m_fullScreen) return;
  if (on) {
    m_placementBeforeFullScreen.length = sizeof(WINDOWPLACEMENT);
    GetWindowPlacement(m_window, &m_placementBeforeFullScreen);
    m_styleBeforeFullScreen = GetWindowLongPtrW(m_window, GWL_STYLE);
    MONITORINFO monitor{};
    monitor.cbSize = sizeof(monitor);
    GetMonitorInfoW(MonitorFromWindow(m_window, MONITOR_DEFAULTTONEAREST), &monitor);
    SetWindowLongPtrW(m_window, GWL_STYLE, m_styleBeforeFullScreen & ~(WS_CAPTION | WS_THICKFRAME));
    const RECT& area = monitor.rcMonitor;
    SetWindowPos(m_window, HWND_TOP, area.left, area.top, area.right - area.left, area.bottom - area.top,
                 SWP_FRAMECHANGED | SWP_NOOWNERZORDER);
  } else {
    SetWindowLongPtrW(m_window, GWL_STYLE, m_styleBeforeFullScreen);
    SetWindowPlacement(m_window, &m_placementBeforeFullScreen);
    SetWindowPos(m_window, nullptr, 0, 0, 0, 0,
                 SWP_FRAMECHANGED | SWP_NOMOVE | SWP_NOSIZE | SWP_NOZORDER | SWP_NOOWNERZORDER);
  }
  m_fullScreen = on;
}

void Win32HostWindowControl::setMaximizable(bool on) { setStyle(WS_MAXIMIZEBOX, on, GWL_STYLE); }

void Win32HostWindowControl::setResizable(bool on) { setStyle(WS_THICKFRAME, on, GWL_STYLE); }

void Win32HostWindowControl::setMinimumSize(double width, double height) {
  m_minimumWidth = width;
  m_minimumHeight = height;
}

void Win32HostWindowControl::setBackground(std::uint32_t rgb) {
  if (m_background != nullptr) DeleteObject(m_background);
  m_background = CreateSolidBrush(RGB((rgb >> 16) & 0xFF, (rgb >> 8) & 0xFF, rgb & 0xFF));
  InvalidateRect(m_window, nullptr, TRUE);
}

void Win32HostWindowControl::setTitle(const std::u16string& title) {
  const std::wstring text(title.begin(), title.end());
  SetWindowTextW(m_window, text.c_str());
}

void Win32HostWindowControl::setSkipTaskbar(bool skip) {
  const LONG_PTR style = GetWindowLongPtrW(m_window, GWL_EXSTYLE);
  const LONG_PTR wanted =
      skip ? ((style | WS_EX_TOOLWINDOW) & ~WS_EX_APPWINDOW) : (style & ~WS_EX_TOOLWINDOW);
  if (wanted == style) return;
  // The taskbar reads the style when a window is shown.
  const bool visible = IsWindowVisible(m_window) != FALSE;
  if (visible) ShowWindow(m_window, SW_HIDE);
  SetWindowLongPtrW(m_window, GWL_EXSTYLE, wanted);
  if (visible) ShowWindow(m_window, SW_SHOWNA);
}

void Win32HostWindowControl::show() {
  ShowWindow(m_window, IsIconic(m_window) ? SW_RESTORE : SW_SHOW);
  SetForegroundWindow(m_window);
}

void Win32HostWindowControl::hide() { ShowWindow(m_window, SW_HIDE); }

void Win32HostWindowControl::focus() {
  SetForegroundWindow(m_window);
  SetActiveWindow(m_window);
}

void Win32HostWindowControl::minimize() { ShowWindow(m_window, SW_MINIMIZE); }

void Win32HostWindowControl::restore() {
  if (IsIconic(m_window)) ShowWindow(m_window, SW_RESTORE);
}

bool Win32HostWindowControl::isMinimized() const { return IsIconic(m_window) != FALSE; }

bool Win32HostWindowControl::isVisible() const { return IsWindowVisible(m_window) != FALSE; }

HostWindowRect Win32HostWindowControl::bounds() const {
  RECT rect{};
  GetWindowRect(m_window, &rect);
  return toLogical(rect, scale());
}

void Win32HostWindowControl::setBounds(const HostWindowRect& bounds) {
  const double s = scale();
  SetWindowPos(m_window, nullptr, toPhysical(bounds.left, s), toPhysical(bounds.top, s),
               toPhysical(bounds.width, s), toPhysical(bounds.height, s),
               SWP_NOZORDER | SWP_NOACTIVATE | SWP_NOOWNERZORDER);
}

HostWindowRect Win32HostWindowControl::workAreaAtCursor() const {
  POINT cursor{};
  GetCursorPos(&cursor);
  MONITORINFO monitor{};
  monitor.cbSize = sizeof(monitor);
  GetMonitorInfoW(MonitorFromPoint(cursor, MONITOR_DEFAULTTOPRIMARY), &monitor);
  return toLogical(monitor.rcWork, scale());
}

void Win32HostWindowControl::startDragging() {
  // The press that starts the move is held by the application's view; the
  // system's move loop takes over from the title bar's place.
  ReleaseCapture();
  PostMessageW(m_window, WM_SYSCOMMAND, SC_MOVE | HTCAPTION, 0);
}

void Win32HostWindowControl::close() { PostMessageW(m_window, WM_CLOSE, 0, 0); }

void Win32HostWindowControl::destroy() {
  if (m_endProgram) m_endProgram();
}

HostWindowMessage Win32HostWindowControl::onMessage(std::uint32_t message, std::uintptr_t wParam,
                                                    std::intptr_t lParam, std::intptr_t* result) {
  switch (message) {
    case WM_CLOSE:
      if (!m_preventClose) return HostWindowMessage::NotHandled;
      *result = 0;
      return HostWindowMessage::CloseRequested;
    case WM_GETMINMAXINFO: {
      auto* info = reinterpret_cast<MINMAXINFO*>(lParam);
      const double s = scale();
      info->ptMinTrackSize.x = toPhysical(m_minimumWidth, s);
      info->ptMinTrackSize.y = toPhysical(m_minimumHeight, s);
      *result = 0;
      return HostWindowMessage::Handled;
    }
    case WM_ERASEBKGND: {
      if (m_background == nullptr) return HostWindowMessage::NotHandled;
      RECT client{};
      GetClientRect(m_window, &client);
      FillRect(reinterpret_cast<HDC>(wParam), &client, m_background);
      *result = 1;
      return HostWindowMessage::Handled;
    }
    default:
      return HostWindowMessage::NotHandled;
  }
}

}  // namespace zelk::win32

#include "ui/window/win32/make_host_window_control.h"

namespace zelk::win32 {

std::unique_ptr<HostWindowControl> makeHostWindowControl(void* window, std::function<void()> endProgram) {
  return std::make_unique<Win32HostWindowControl>(static_cast<HWND>(window), std::move(endProgram));
}

}  // namespace zelk::win32
