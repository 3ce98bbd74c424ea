#include "host/win32/win32_window.h"

#include <dwmapi.h>

#include "host/win32/app_identity.h"
#include "host/window_geometry.h"

namespace zelk::host::win32 {
namespace {

// The class is registered on the first creation and unregistered when the
// last window object goes.
struct WindowClassRegistrar {
  int liveWindows = 0;
  bool registered = false;
};

WindowClassRegistrar& registrar() {
  static WindowClassRegistrar instance;
  return instance;
}

// Posted on a DPI change: the content is fitted to the client area again
// once the system has told the child windows of the change.
constexpr UINT kFitContentMessage = WM_USER + 1;

// The DPI of the monitor nearest to a point; 96 when the system cannot tell.
UINT dpiNearPoint(POINT point) {
  HMONITOR monitor = MonitorFromPoint(point, MONITOR_DEFAULTTONEAREST);
  using GetDpiForMonitorFn = HRESULT(WINAPI*)(HMONITOR, int, UINT*, UINT*);
  HMODULE shcore = LoadLibraryW(L"shcore.dll");
  UINT dpi = kDefaultDpi;
  if (shcore != nullptr) {
    const auto getDpi = reinterpret_cast<GetDpiForMonitorFn>(
        reinterpret_cast<void*>(GetProcAddress(shcore, "GetDpiForMonitor")));
    UINT x = 0;
    UINT y = 0;
    // 0: the effective DPI.
    if (getDpi != nullptr && SUCCEEDED(getDpi(monitor, 0, &x, &y)) && x != 0) dpi = x;
    FreeLibrary(shcore);
  }
  return dpi;
}

}  // namespace

Win32Window::Win32Window() { ++registrar().liveWindows; }

Win32Window::~Win32Window() {
  --registrar().liveWindows;
  destroy();
}

bool Win32Window::create(const std::wstring& title, Point origin, Size size) {
  destroy();
  WindowClassRegistrar& state = registrar();
  if (!state.registered) {
    WNDCLASSEXW windowClass{};
    windowClass.cbSize = sizeof(windowClass);
    windowClass.style = CS_HREDRAW | CS_VREDRAW;
    windowClass.lpfnWndProc = &Win32Window::windowProc;
    windowClass.hInstance = GetModuleHandleW(nullptr);
    windowClass.hIcon = LoadIconW(windowClass.hInstance, MAKEINTRESOURCEW(kAppIconResource));
    windowClass.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    windowClass.lpszClassName = kWindowClassName;
    // A failed registration shows in CreateWindowExW.
    RegisterClassExW(&windowClass);
    state.registered = true;
  }
  const UINT dpi = dpiNearPoint(POINT{origin.x, origin.y});
  const ScreenRect place = scaledWindowRect({origin.x, origin.y}, size.width, size.height, dpi);
  HWND window = CreateWindowExW(0, kWindowClassName, title.c_str(), WS_OVERLAPPEDWINDOW, place.left,
                                place.top, place.right - place.left, place.bottom - place.top, nullptr,
                                nullptr, GetModuleHandleW(nullptr), this);
  if (window == nullptr) return false;
  updateTitleBarTheme(window);
  updateIcons(dpi);
  AppIdentity::setRelaunchProperties(window);
  return onCreate();
}

void Win32Window::destroy() {
  onDestroy();
  if (m_window != nullptr) {
    HWND window = m_window;
    m_window = nullptr;
    DestroyWindow(window);
  }
  for (HICON* icon : {&m_largeIcon, &m_smallIcon}) {
    if (*icon != nullptr) DestroyIcon(*icon);
    *icon = nullptr;
  }
  WindowClassRegistrar& state = registrar();
  if (state.liveWindows == 0 && state.registered) {
    UnregisterClassW(kWindowClassName, GetModuleHandleW(nullptr));
    state.registered = false;
  }
}

void Win32Window::embedContent(HWND content) {
  m_content = content;
  SetParent(content, m_window);
  fitContent();
  SetFocus(content);
}

void Win32Window::fitContent() {
  if (m_content == nullptr) return;
  const RECT client = clientRect();
  MoveWindow(m_content, client.left, client.top, client.right - client.left, client.bottom - client.top,
             TRUE);
}

RECT Win32Window::clientRect() const {
  RECT rect{};
  if (m_window != nullptr) GetClientRect(m_window, &rect);
  return rect;
}

LRESULT CALLBACK Win32Window::windowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_NCCREATE) {
    const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lParam);
    auto* self = static_cast<Win32Window*>(create->lpCreateParams);
    SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
    // Scaled caption and borders on systems that only scale them on request.
    if (HMODULE user32 = LoadLibraryW(L"User32.dll")) {
      using EnableFn = BOOL(WINAPI*)(HWND);
      const auto enable = reinterpret_cast<EnableFn>(
          reinterpret_cast<void*>(GetProcAddress(user32, "EnableNonClientDpiScaling")));
      if (enable != nullptr) enable(window);
      FreeLibrary(user32);
    }
    self->m_window = window;
    return DefWindowProcW(window, message, wParam, lParam);
  }
  if (auto* self = reinterpret_cast<Win32Window*>(GetWindowLongPtrW(window, GWLP_USERDATA))) {
    return self->handleMessage(window, message, wParam, lParam);
  }
  return DefWindowProcW(window, message, wParam, lParam);
}

LRESULT Win32Window::handleMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_DESTROY:
      AppIdentity::clearRelaunchProperties(window);
      // The window is going by itself: destroy() must not destroy it again.
      m_window = nullptr;
      SetWindowLongPtrW(window, GWLP_USERDATA, 0);
      destroy();
      if (m_quitOnClose) PostQuitMessage(0);
      return 0;
    case WM_SIZE:
    case kFitContentMessage:
      fitContent();
      return 0;
    case WM_ACTIVATE:
      if (m_content != nullptr) SetFocus(m_content);
      return 0;
    case WM_DPICHANGED: {
      const auto* suggested = reinterpret_cast<const RECT*>(lParam);
      SetWindowPos(window, nullptr, suggested->left, suggested->top, suggested->right - suggested->left,
                   suggested->bottom - suggested->top, SWP_NOZORDER | SWP_NOACTIVATE);
      updateIcons(HIWORD(wParam));
      // The system tells the child windows after this message, and a child
      // may resize itself then: Qt scales its window by the DPI's change,
      // on top of the new size the content already got here.
      PostMessageW(window, kFitContentMessage, 0, 0);
      return 0;
    }
    case WM_DWMCOLORIZATIONCOLORCHANGED:
      updateTitleBarTheme(window);
      return 0;
    default:
      return DefWindowProcW(window, message, wParam, lParam);
  }
}

void Win32Window::updateIcons(UINT dpi) {
  if (m_window == nullptr) return;
  const HINSTANCE instance = GetModuleHandleW(nullptr);
  struct Slot {
    HICON* icon;
    WPARAM kind;
    int width;
    int height;
  };
  const Slot slots[] = {
      {&m_largeIcon, ICON_BIG, GetSystemMetricsForDpi(SM_CXICON, dpi),
       GetSystemMetricsForDpi(SM_CYICON, dpi)},
      {&m_smallIcon, ICON_SMALL, GetSystemMetricsForDpi(SM_CXSMICON, dpi),
       GetSystemMetricsForDpi(SM_CYSMICON, dpi)},
  };
  for (const Slot& slot : slots) {
    auto* icon = static_cast<HICON>(LoadImageW(instance, MAKEINTRESOURCEW(kAppIconResource), IMAGE_ICON,
                                               slot.width, slot.height, LR_DEFAULTCOLOR));
    // An icon that fails to load leaves the one shown.
    if (icon == nullptr) continue;
    SendMessageW(m_window, WM_SETICON, slot.kind, reinterpret_cast<LPARAM>(icon));
    if (*slot.icon != nullptr) DestroyIcon(*slot.icon);
    *slot.icon = icon;
  }
}

void updateTitleBarTheme(HWND window) {
  DWORD light = 0;
  DWORD size = sizeof(light);
  if (RegGetValueW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize",
                   L"AppsUseLightTheme", RRF_RT_REG_DWORD, nullptr, &light, &size) != ERROR_SUCCESS) {
    return;
  }
  const BOOL dark = light == 0 ? TRUE : FALSE;
  // 20: DWMWA_USE_IMMERSIVE_DARK_MODE.
  DwmSetWindowAttribute(window, 20, &dark, sizeof(dark));
}

}  // namespace zelk::host::win32
