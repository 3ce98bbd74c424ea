#pragma once

#include <QString>

namespace zelk {

// The program to start for the core at `installed`: on Linux, while TUN or the
// kill switch needs it, root's copy of the core for this user, which carries
// the network right and runs only while it equals the installed core
// (posix/posix_core_program.cpp); elsewhere the installed core itself
// (windows_core_program.cpp).
QString coreProgramToStart(const QString& installed);

}  // namespace zelk
