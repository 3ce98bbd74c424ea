#pragma once

#include <QString>

namespace zelk {

// A program that comes with the system, as the path to start it by. On
// Windows the full path below the system folder (`windowsRelative`, such as
// "PING.EXE"): Windows looks a bare name up in this program's folder and the
// current folder first, where a program of that name could have been
// planted. Elsewhere `elsewhere`, found on PATH. Empty when the system folder
// is unknown, so that the start fails.
QString systemProgram(const QString& windowsRelative, const QString& elsewhere);

}  // namespace zelk
