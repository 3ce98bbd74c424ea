#pragma once

#include <QString>
#include <QtGlobal>

namespace zelk {

// The program to start for the core at `installed`: on Linux, while TUN or the
// kill switch needs it, root's copy of the core for this user, which carries
// the network right and runs only while it equals the installed core
// (posix/posix_core_program.cpp); elsewhere the installed core itself
// (windows_core_program.cpp).
QString coreProgramToStart(const QString& installed);

// Why the running core `pid` lacks the network-administration right that TUN
// and the routing mark of its document need, in the UI language; empty when it
// holds it, when it no longer runs (its end is reported elsewhere), and where
// the right is the program's own (windows_core_program.cpp). On Linux the
// kernel's word is asked (/proc/<pid>/status), not the file's: a copy that
// carries the right runs without it from a nosuid mount.
QString coreRightMissing(qint64 pid);

}  // namespace zelk
