#pragma once

#include <QString>

namespace zelk {

// The operating system's version text as the run time reports it: the
// product name on Windows, the kernel's name, release and version on Linux
// (each system's file: posix/posix_os_version.cpp, windows_os_version.cpp).
QString osVersionText();

}  // namespace zelk
