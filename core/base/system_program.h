#pragma once

#include <QByteArray>
#include <QString>

namespace zelk {

// A program that comes with the system, as the path to start it by. On
// Windows the full path below the system folder (`windowsRelative`, such as
// "PING.EXE"): Windows looks a bare name up in this program's folder and the
// current folder first, where a program of that name could have been
// planted. Elsewhere `elsewhere`, found on PATH. Empty when the system folder
// is unknown, so that the start fails.
QString systemProgram(const QString& windowsRelative, const QString& elsewhere);

// What such a program (ping) wrote to a pipe, as text. On Windows in the OEM
// code page, the one Windows gives console programs (the ANSI one would
// garble a localized message); elsewhere in the locale's encoding.
QString systemProgramText(const QByteArray& bytes);

}  // namespace zelk
