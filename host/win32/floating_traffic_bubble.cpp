#include "host/win32/floating_traffic_bubble.h"

// GDI+'s headers expect the min and max of the Windows headers, and the
// property ids that a lean windows.h leaves out.
#include <objidl.h>

#include <algorithm>
namespace Gdiplus {
using std::max;
using std::min;
}  // namespace Gdiplus
#include <gdiplus.h>

#include <memory>
#include <string>

#include "host/win32/windows_channel_services.h"

namespace zelk::host::win32 {
namespace {

constexpr const wchar_t* kBubbleClass = L"ZelkFloatingTraffic";
constexpr UINT_PTR kDragTimer = 1;
constexpr UINT kDragTimerMs = 16;
constexpr UINT kCloseMenuItem = 1;

ScreenRect toScreenRect(const RECT& rect) { return {rect.left, rect.top, rect.right, rect.bottom}; }

// The work area of the monitor nearest to a square; nothing when the monitor
// cannot be asked.
bool workAreaNear(const RECT& square, ScreenRect* area) {
  MONITORINFO info{};
  info.cbSize = sizeof(info);
  if (!GetMonitorInfoW(MonitorFromRect(&square, MONITOR_DEFAULTTONEAREST), &info)) return false;
  *area = toScreenRect(info.rcWork);
  return true;
}

ScreenPoint clampOnScreen(ScreenPoint position, int side) {
  const RECT square{position.x, position.y, position.x + side, position.y + side};
  ScreenRect area;
  if (!workAreaNear(square, &area)) return position;
  return clampToWorkArea(position, side, area);
}

ScreenPoint cursorPosition() {
  POINT cursor{};
  GetCursorPos(&cursor);
  return {cursor.x, cursor.y};
}

std::wstring wide(const std::string& text) {
  const std::u16string converted = widenText(text);
  return std::wstring(converted.begin(), converted.end());
}

Gdiplus::Color argb(std::uint32_t value) { return Gdiplus::Color(static_cast<Gdiplus::ARGB>(value)); }

std::unique_ptr<Gdiplus::LinearGradientBrush> gradient(Gdiplus::PointF from, Gdiplus::PointF to,
                                                       std::uint32_t a, std::uint32_t b) {
  auto brush = std::make_unique<Gdiplus::LinearGradientBrush>(from, to, argb(a), argb(b));
  brush->SetWrapMode(Gdiplus::WrapModeTile);
  return brush;
}

// The picture on the 124-unit canvas; a failed step does not stop the others.
void drawBubble(Gdiplus::Graphics& g, const FloatingTrafficModel& model) {
  using Gdiplus::PointF;
  using Gdiplus::RectF;
  for (int n = 4; n >= 1; --n) {
    Gdiplus::SolidBrush shadow(argb(0x08000A18));
    g.FillEllipse(&shadow, RectF(8.0f - n, 10.0f - n, 108.0f + 2 * n, 108.0f + 2 * n));
  }
  Gdiplus::GraphicsPath circle;
  circle.AddEllipse(RectF(8, 8, 108, 108));
  const Gdiplus::GraphicsState state = g.Save();
  g.SetClip(&circle);
  auto body = gradient(PointF(25, 10), PointF(97, 112), 0xB9394458, 0xAF0F1725);
  g.FillEllipse(body.get(), RectF(8, 8, 108, 108));
  if (model.connected && model.hasTraffic) {
    const auto split = static_cast<Gdiplus::REAL>(model.split());
    g.SetCompositingMode(Gdiplus::CompositingModeSourceCopy);
    auto upload = gradient(PointF(20, 8), PointF(99, 116), 0xB9F12B53, 0xAF730523);
    g.FillRectangle(upload.get(), RectF(8, 8, 108, split - 8));
    auto download = gradient(PointF(20, 8), PointF(99, 116), 0xB92995FF, 0xAF053191);
    g.FillRectangle(download.get(), RectF(8, split, 108, 116 - split));
    g.SetCompositingMode(Gdiplus::CompositingModeSourceOver);
  }
  Gdiplus::PathGradientBrush shading(&circle);
  shading.SetCenterPoint(PointF(43, 34));
  shading.SetCenterColor(argb(0x00000000));
  Gdiplus::Color surround = argb(0x64000414);
  INT surroundCount = 1;
  shading.SetSurroundColors(&surround, &surroundCount);
  shading.SetFocusScales(0.45f, 0.45f);
  g.FillPath(&shading, &circle);
  auto gloss = gradient(PointF(42, 10), PointF(62, 55), 0x64FFFFFF, 0x00FFFFFF);
  g.FillEllipse(gloss.get(), RectF(21, 13, 74, 43));
  g.Restore(state);

  Gdiplus::Pen ring(argb(model.connected ? 0xA090C7FF : 0x64677995), 0.9f);
  g.DrawEllipse(&ring, RectF(8.5f, 8.5f, 107, 107));

  const std::unique_ptr<Gdiplus::FontFamily> family = bubbleFontFamily();
  Gdiplus::Font title(family.get(), 13.0f, Gdiplus::FontStyleBold, Gdiplus::UnitPixel);
  Gdiplus::Font rate(family.get(), 10.5f, Gdiplus::FontStyleRegular, Gdiplus::UnitPixel);
  Gdiplus::StringFormat format;
  format.SetAlignment(Gdiplus::StringAlignmentCenter);
  format.SetLineAlignment(Gdiplus::StringAlignmentNear);
  Gdiplus::SolidBrush shadowText(argb(0xB4000614));
  Gdiplus::SolidBrush text(argb(model.connected ? 0xFFF5F9FF : 0xEBA5B1BF));
  struct Line {
    std::wstring text;
    const Gdiplus::Font* font;
    float top;
  };
  const Line lines[] = {
      {L"Zelk", &title, 31}, {wide(model.upload), &rate, 53}, {wide(model.download), &rate, 72}};
  for (const Line& line : lines) {
    const int length = static_cast<int>(line.text.size());
    g.DrawString(line.text.c_str(), length, line.font, RectF(15, line.top + 1, 94, 20), &format, &shadowText);
    g.DrawString(line.text.c_str(), length, line.font, RectF(15, line.top, 94, 20), &format, &text);
  }
}

}  // namespace

std::unique_ptr<Gdiplus::FontFamily> bubbleFontFamily() {
  const auto named = [](const wchar_t* name) -> std::unique_ptr<Gdiplus::FontFamily> {
    auto family = std::make_unique<Gdiplus::FontFamily>(name);
    if (family->GetLastStatus() != Gdiplus::Ok || !family->IsAvailable()) return nullptr;
    return family;
  };
  if (auto family = named(L"Segoe UI")) return family;
  NONCLIENTMETRICSW metrics{};
  metrics.cbSize = sizeof metrics;
  if (SystemParametersInfoW(SPI_GETNONCLIENTMETRICS, sizeof metrics, &metrics, 0) &&
      metrics.lfMessageFont.lfFaceName[0] != L'\0') {
    if (auto family = named(metrics.lfMessageFont.lfFaceName)) return family;
  }
  const Gdiplus::FontFamily* sans = Gdiplus::FontFamily::GenericSansSerif();
  if (sans != nullptr && sans->GetLastStatus() == Gdiplus::Ok && sans->IsAvailable()) {
    return std::unique_ptr<Gdiplus::FontFamily>(sans->Clone());
  }
  // A system without even those (a bare Wine prefix sees only the fonts of
  // its host, and may not find them again by name): any family it has still
  // beats texts that are not drawn.
  Gdiplus::InstalledFontCollection fonts;
  const INT count = fonts.GetFamilyCount();
  if (count > 0) {
    std::unique_ptr<Gdiplus::FontFamily[]> families(new Gdiplus::FontFamily[count]);
    INT found = 0;
    if (fonts.GetFamilies(count, families.get(), &found) == Gdiplus::Ok) {
      for (INT i = 0; i < found; ++i) {
        if (families[i].IsAvailable()) return std::unique_ptr<Gdiplus::FontFamily>(families[i].Clone());
      }
    }
  }
  return std::make_unique<Gdiplus::FontFamily>(L"Segoe UI");
}

FloatingTrafficBubble::~FloatingTrafficBubble() { dispose(); }

void FloatingTrafficBubble::attach(HWND mainWindow, EventCallback onEvent) {
  m_mainWindow = mainWindow;
  m_onEvent = std::move(onEvent);
}

bool FloatingTrafficBubble::update(const FloatingTrafficModel& model) {
  m_model = model;
  if (m_model.enabled && m_window == nullptr) {
    if (m_gdiplusToken == 0) {
      Gdiplus::GdiplusStartupInput input;
      if (Gdiplus::GdiplusStartup(&m_gdiplusToken, &input, nullptr) != Gdiplus::Ok) {
        m_gdiplusToken = 0;
        return false;
      }
    }
    WNDCLASSEXW windowClass{};
    windowClass.cbSize = sizeof(windowClass);
    windowClass.lpfnWndProc = &FloatingTrafficBubble::windowProc;
    windowClass.hInstance = GetModuleHandleW(nullptr);
    windowClass.hCursor = LoadCursorW(nullptr, IDC_HAND);
    windowClass.lpszClassName = kBubbleClass;
    if (RegisterClassExW(&windowClass) == 0 && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) return false;
    m_window = CreateWindowExW(WS_EX_NOACTIVATE | WS_EX_LAYERED | WS_EX_TOOLWINDOW | WS_EX_TOPMOST,
                               kBubbleClass, L"Zelk proxy traffic", WS_POPUP, 0, 0, kBubbleSide, kBubbleSide,
                               nullptr, nullptr, GetModuleHandleW(nullptr), this);
    if (m_window == nullptr) return false;
  }
  sync();
  return true;
}

void FloatingTrafficBubble::sync() {
  if (m_window == nullptr || m_menuOpen) return;
  if (m_model.enabled && m_mainWindow != nullptr && IsWindow(m_mainWindow)) {
    render();
    ShowWindow(m_window, SW_SHOWNOACTIVATE);
  } else {
    ShowWindow(m_window, SW_HIDE);
  }
}

void FloatingTrafficBubble::dispose() {
  m_model.enabled = false;
  endDrag();
  if (m_window != nullptr) {
    HWND window = m_window;
    m_window = nullptr;
    DestroyWindow(window);
  }
  if (m_gdiplusToken != 0) {
    Gdiplus::GdiplusShutdown(m_gdiplusToken);
    m_gdiplusToken = 0;
  }
  // No events after this.
  m_onEvent = nullptr;
}

void FloatingTrafficBubble::render() {
  const UINT dpi = GetDpiForWindow(m_placed ? m_window : m_mainWindow);
  const unsigned effectiveDpi = dpi == 0 ? kDefaultDpi : dpi;
  const int side = bubbleSide(effectiveDpi);
  if (!m_placed) {
    MONITORINFO info{};
    info.cbSize = sizeof(info);
    if (GetMonitorInfoW(MonitorFromWindow(m_mainWindow, MONITOR_DEFAULTTONEAREST), &info)) {
      m_position = initialBubblePosition(toScreenRect(info.rcWork), effectiveDpi);
    }
    m_placed = true;
  }
  m_position = clampOnScreen(m_position, side);

  HDC screen = GetDC(nullptr);
  HDC memory = CreateCompatibleDC(screen);
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof(info.bmiHeader);
  info.bmiHeader.biWidth = side;
  info.bmiHeader.biHeight = -side;  // top-down
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  info.bmiHeader.biCompression = BI_RGB;
  void* bits = nullptr;
  HBITMAP bitmap = CreateDIBSection(screen, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
  if (memory != nullptr && bitmap != nullptr && bits != nullptr) {
    HGDIOBJ previous = SelectObject(memory, bitmap);
    {
      Gdiplus::Bitmap canvas(side, side, side * 4, PixelFormat32bppPARGB, static_cast<BYTE*>(bits));
      Gdiplus::Graphics graphics(&canvas);
      graphics.Clear(Gdiplus::Color(0, 0, 0, 0));
      const auto scale = static_cast<Gdiplus::REAL>(static_cast<float>(effectiveDpi) / 96.0f * 0.8951613f);
      graphics.ScaleTransform(scale, scale);
      graphics.SetSmoothingMode(Gdiplus::SmoothingModeAntiAlias);
      graphics.SetTextRenderingHint(Gdiplus::TextRenderingHintAntiAliasGridFit);
      drawBubble(graphics, m_model);
    }
    POINT origin{m_position.x, m_position.y};
    SIZE size{side, side};
    POINT source{0, 0};
    BLENDFUNCTION blend{AC_SRC_OVER, 0, 255, AC_SRC_ALPHA};
    UpdateLayeredWindow(m_window, screen, &origin, &size, memory, &source, 0, &blend, ULW_ALPHA);
    SetWindowPos(m_window, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
    SelectObject(memory, previous);
  }
  if (bitmap != nullptr) DeleteObject(bitmap);
  if (memory != nullptr) DeleteDC(memory);
  ReleaseDC(nullptr, screen);
}

void FloatingTrafficBubble::dragStep() {
  if (!m_drag.pressed() || m_window == nullptr) return;
  const std::optional<ScreenPoint> target =
      m_drag.step(cursorPosition(), GetSystemMetrics(SM_CXDRAG), GetSystemMetrics(SM_CYDRAG));
  if (!target) return;
  RECT rect{};
  GetWindowRect(m_window, &rect);
  m_position = clampOnScreen(*target, rect.right - rect.left);
  SetWindowPos(m_window, nullptr, m_position.x, m_position.y, 0, 0,
               SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
}

void FloatingTrafficBubble::endDrag() {
  m_drag.cancel();
  if (m_window == nullptr) return;
  KillTimer(m_window, kDragTimer);
  if (GetCapture() == m_window) ReleaseCapture();
}

void FloatingTrafficBubble::closeByUser() {
  m_model.enabled = false;
  if (m_window != nullptr) ShowWindow(m_window, SW_HIDE);
  emit("close");
}

void FloatingTrafficBubble::emit(const char* event) {
  if (m_onEvent) m_onEvent(event);
}

LRESULT CALLBACK FloatingTrafficBubble::windowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_NCCREATE) {
    const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lParam);
    SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
  }
  auto* self = reinterpret_cast<FloatingTrafficBubble*>(GetWindowLongPtrW(window, GWLP_USERDATA));
  if (self == nullptr || message == WM_NCCREATE) return DefWindowProcW(window, message, wParam, lParam);
  return self->handleMessage(window, message, wParam, lParam);
}

LRESULT FloatingTrafficBubble::handleMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_LBUTTONDOWN:
      m_drag.press(cursorPosition(), m_position);
      SetCapture(window);
      SetTimer(window, kDragTimer, kDragTimerMs, nullptr);
      return 0;
    case WM_MOUSEMOVE:
      dragStep();
      return 0;
    case WM_TIMER:
      if (wParam != kDragTimer) return DefWindowProcW(window, message, wParam, lParam);
      dragStep();
      // A release outside the bubble never reaches it.
      if ((GetAsyncKeyState(VK_LBUTTON) & 0x8000) == 0 && m_drag.pressed()) {
        const bool click = m_drag.release();
        endDrag();
        if (click) emit("showMain");
      }
      return 0;
    case WM_LBUTTONUP:
      dragStep();
      if (m_drag.pressed()) {
        const bool click = m_drag.release();
        endDrag();
        if (click) emit("showMain");
      }
      return 0;
    case WM_CANCELMODE:
      if (m_drag.pressed()) endDrag();
      return 0;
    case WM_RBUTTONUP: {
      if (m_menuOpen) return 0;
      HMENU menu = CreatePopupMenu();
      if (menu == nullptr) return 0;
      AppendMenuW(menu, MF_STRING, kCloseMenuItem, wide(m_model.closeLabel).c_str());
      m_menuOpen = true;
      HWND owner = m_mainWindow != nullptr && IsWindow(m_mainWindow) ? m_mainWindow : window;
      SetForegroundWindow(owner);
      const POINT cursor{cursorPosition().x, cursorPosition().y};
      const UINT chosen = static_cast<UINT>(
          TrackPopupMenu(menu, TPM_RIGHTBUTTON | TPM_RETURNCMD, cursor.x, cursor.y, 0, owner, nullptr));
      m_menuOpen = false;
      DestroyMenu(menu);
      PostMessageW(owner, WM_NULL, 0, 0);
      if (chosen == kCloseMenuItem) closeByUser();
      return 0;
    }
    case WM_CLOSE:
      closeByUser();
      return 0;
    case WM_MOUSEACTIVATE:
      return MA_NOACTIVATE;
    case WM_DISPLAYCHANGE:
    case WM_DPICHANGED:
      // The render computes the size for the new DPI itself.
      sync();
      return 0;
    default:
      return DefWindowProcW(window, message, wParam, lParam);
  }
}

}  // namespace zelk::host::win32
