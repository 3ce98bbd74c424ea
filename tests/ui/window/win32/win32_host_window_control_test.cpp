#include <functional>
#include <memory>

#include <windows.h>

#include <gtest/gtest.h>

#include "tests/host/win32/headless_desktop.h"
#include "ui/window/win32/win32_host_window_control.h"

namespace zelk::win32 {
namespace {

// A real top-level window of the kind the host makes, and the host's ends of
// the program the control asks for.
class HostWindowRig : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without an X server Wine gives windows a display only on a desktop of
    // their own; the thread joins it before it makes its first window.
    static const host::win32::HeadlessDesktop desktop;
    static const bool entered = desktop.enter();
    ASSERT_TRUE(entered);
    WNDCLASSW windowClass{};
    windowClass.lpfnWndProc = DefWindowProcW;
    windowClass.hInstance = GetModuleHandleW(nullptr);
    windowClass.lpszClassName = L"ZelkHostWindowControlTest";
    RegisterClassW(&windowClass);
    window = CreateWindowExW(0, windowClass.lpszClassName, L"test", WS_OVERLAPPEDWINDOW, 100, 100, 640, 480,
                             nullptr, nullptr, windowClass.hInstance, nullptr);
    ASSERT_NE(window, nullptr);
    control = std::make_unique<Win32HostWindowControl>(window, [this] { ++endsAsked; });
  }
  void TearDown() override {
    control.reset();
    if (IsWindow(window)) DestroyWindow(window);
  }
  HWND window = nullptr;
  int endsAsked = 0;
  std::unique_ptr<Win32HostWindowControl> control;
};

TEST_F(HostWindowRig, BoundsVisibilityAndTitleActOnTheHostsWindow) {
  control->setBounds({120, 80, 800, 600});
  EXPECT_EQ(control->bounds(), (HostWindowRect{120, 80, 800, 600}));
  EXPECT_FALSE(control->isVisible());
  control->show();
  EXPECT_TRUE(control->isVisible());
  control->minimize();
  EXPECT_TRUE(control->isMinimized());
  control->restore();
  EXPECT_FALSE(control->isMinimized());
  control->hide();
  EXPECT_FALSE(control->isVisible());
  control->setTitle(u"Zelk 代理");
  wchar_t title[32] = {};
  GetWindowTextW(window, title, 32);
  EXPECT_EQ(std::wstring(title), std::wstring(L"Zelk 代理"));
}

TEST_F(HostWindowRig, ACloseRequestIsTheApplicationsOnlyWhileItKeepsTheWindow) {
  std::intptr_t result = -1;
  EXPECT_EQ(control->onMessage(WM_CLOSE, 0, 0, &result), HostWindowMessage::NotHandled);
  control->setPreventClose(true);
  EXPECT_EQ(control->onMessage(WM_CLOSE, 0, 0, &result), HostWindowMessage::CloseRequested);
  EXPECT_EQ(result, 0);
  EXPECT_EQ(control->onMessage(WM_MOUSEMOVE, 0, 0, &result), HostWindowMessage::NotHandled);
}

TEST_F(HostWindowRig, TheMinimumSizeBoundsTheUsersResize) {
  control->setMinimumSize(900, 560);
  MINMAXINFO info{};
  std::intptr_t result = -1;
  ASSERT_EQ(control->onMessage(WM_GETMINMAXINFO, 0, reinterpret_cast<std::intptr_t>(&info), &result),
            HostWindowMessage::Handled);
  const UINT dpi = GetDpiForWindow(window);
  EXPECT_EQ(info.ptMinTrackSize.x, MulDiv(900, dpi, 96));
  EXPECT_EQ(info.ptMinTrackSize.y, MulDiv(560, dpi, 96));
}

TEST_F(HostWindowRig, TheTitleBarAndTheFrameFollowTheOptions) {
  control->setTitleBarHidden(true);
  EXPECT_EQ(GetWindowLongPtrW(window, GWL_STYLE) & WS_CAPTION, 0);
  control->setTitleBarHidden(false);
  EXPECT_EQ(GetWindowLongPtrW(window, GWL_STYLE) & WS_CAPTION, WS_CAPTION);
  control->setResizable(false);
  EXPECT_EQ(GetWindowLongPtrW(window, GWL_STYLE) & WS_THICKFRAME, 0);
  control->setMaximizable(false);
  EXPECT_EQ(GetWindowLongPtrW(window, GWL_STYLE) & WS_MAXIMIZEBOX, 0);
  control->setSkipTaskbar(true);
  EXPECT_NE(GetWindowLongPtrW(window, GWL_EXSTYLE) & WS_EX_TOOLWINDOW, 0);
}

TEST_F(HostWindowRig, DestroyingIsTheHostsOnceItsLoopIsAtItsTop) {
  control->destroy();
  // The application asked from inside its own code (perhaps inside a
  // dialog's loop): nothing happens there; the host is asked, once.
  EXPECT_TRUE(IsWindow(window));
  EXPECT_TRUE(control->exists());
  EXPECT_EQ(endsAsked, 1);
}

}  // namespace
}  // namespace zelk::win32
