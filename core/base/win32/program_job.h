#pragma once

#include <cstdint>

namespace zelk::win32 {

// Puts a child process into this program's own kill-on-close job, created on
// first use and never closed: Windows closes it when this program ends in any
// way, killed included, and so ends every process in it. A Windows error
// code, 0 for success.
std::uint32_t endWithThisProgram(std::uint32_t pid);

}  // namespace zelk::win32
