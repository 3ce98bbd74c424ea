#pragma once

#include <optional>

namespace zelk::win32 {

// Whether Windows animates controls and elements inside windows (the
// "Show animations in Windows" choice); none when the system cannot tell.
std::optional<bool> clientAreaAnimation();
// Changes that choice for this session only (tests); false when refused.
bool setClientAreaAnimation(bool animated);

}  // namespace zelk::win32
