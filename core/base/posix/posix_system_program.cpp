#include "core/base/system_program.h"

namespace zelk {

// Found on PATH, as the system's own programs are.
QString systemProgram(const QString& /*windowsRelative*/, const QString& elsewhere) { return elsewhere; }

QString systemProgramText(const QByteArray& bytes) { return QString::fromLocal8Bit(bytes); }

}  // namespace zelk
