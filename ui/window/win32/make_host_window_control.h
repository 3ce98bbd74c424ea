#pragma once

#include <functional>
#include <memory>

#include "ui/window/host_window_control.h"

namespace zelk::win32 {

// The host's top-level window (an HWND) as a HostWindowControl; see
// Win32HostWindowControl.
std::unique_ptr<HostWindowControl> makeHostWindowControl(void* window, std::function<void()> endProgram);

}  // namespace zelk::win32
