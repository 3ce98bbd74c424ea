#pragma once

#include <windows.h>

#include <cstdint>
#include <functional>
#include <memory>

#include "host/floating_traffic_channel.h"
#include "host/window_geometry.h"

namespace Gdiplus {
class FontFamily;
}  // namespace Gdiplus

namespace zelk::host::win32 {

// The floating traffic bubble: a layered, per-pixel-alpha tool window above
// all others, drawn with GDI+ into an off-screen bitmap. It only draws what
// the application sends, follows drags, and reports a click ("showMain") and
// the context menu's close ("close").
class FloatingTrafficBubble final : public FloatingTrafficView {
 public:
  using EventCallback = std::function<void(const char* event)>;

  FloatingTrafficBubble() = default;
  ~FloatingTrafficBubble() override;
  FloatingTrafficBubble(const FloatingTrafficBubble&) = delete;
  FloatingTrafficBubble& operator=(const FloatingTrafficBubble&) = delete;

  void attach(HWND mainWindow, EventCallback onEvent);
  bool update(const FloatingTrafficModel& model) override;
  void dispose() override;
  // Shows or hides the bubble after the main window changed: it stays while
  // the main window exists, hidden or minimised included.
  void sync();

  HWND window() const { return m_window; }
  const FloatingTrafficModel& model() const { return m_model; }

 private:
  static LRESULT CALLBACK windowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
  LRESULT handleMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
  void render();
  void dragStep();
  void endDrag();
  void closeByUser();
  void emit(const char* event);

  HWND m_mainWindow = nullptr;
  HWND m_window = nullptr;
  ULONG_PTR m_gdiplusToken = 0;
  FloatingTrafficModel m_model;
  bool m_menuOpen = false;
  bool m_placed = false;
  ScreenPoint m_position;
  BubbleDrag m_drag;
  EventCallback m_onEvent;
};

// The family the bubble's texts are drawn in: "Segoe UI" where it is
// installed, else the system's message font (Wine has no Segoe UI, and GDI+
// draws nothing with a family it cannot find), else GDI+'s generic sans
// serif, else the first family the system has. GDI+ must be started.
std::unique_ptr<Gdiplus::FontFamily> bubbleFontFamily();

}  // namespace zelk::host::win32
