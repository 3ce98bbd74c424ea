#pragma once

#include <windows.h>

#include <string>

namespace zelk::host::win32 {

inline constexpr const wchar_t* kWindowClassName = L"ZELK_RUNNER_WIN32_WINDOW";
inline constexpr int kAppIconResource = 101;

// The plain Windows part of the top-level window: its class, creation at the
// monitor's DPI, the title bar's light or dark theme, per-DPI icons and a
// child content window that fills the client area.
class Win32Window {
 public:
  struct Point {
    int x = 0;
    int y = 0;
  };
  struct Size {
    int width = 0;
    int height = 0;
  };

  Win32Window();
  virtual ~Win32Window();
  Win32Window(const Win32Window&) = delete;
  Win32Window& operator=(const Win32Window&) = delete;

  // Creates the window hidden; origin and size are in 96-dpi units. False when
  // the window or its content cannot be created.
  bool create(const std::wstring& title, Point origin, Size size);
  void destroy();
  // Makes `content` a child filling the client area, with the focus.
  void embedContent(HWND content);

  HWND handle() const { return m_window; }
  RECT clientRect() const;
  void setQuitOnClose(bool quitOnClose) { m_quitOnClose = quitOnClose; }

 protected:
  virtual LRESULT handleMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
  virtual bool onCreate() { return true; }
  virtual void onDestroy() {}

 private:
  static LRESULT CALLBACK windowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
  void updateIcons(UINT dpi);
  // Moves the content, if any, to the whole client area.
  void fitContent();

  bool m_quitOnClose = false;
  HWND m_window = nullptr;
  HWND m_content = nullptr;
  HICON m_largeIcon = nullptr;
  HICON m_smallIcon = nullptr;
};

// Dark title bar exactly when the user's apps use the dark theme; nothing
// when the setting cannot be read.
void updateTitleBarTheme(HWND window);

}  // namespace zelk::host::win32
