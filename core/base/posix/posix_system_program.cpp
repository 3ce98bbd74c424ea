#include "core/base/system_program.h"

namespace zelk {

// Found on PATH, as the system's own programs are.
QString systemProgram(const QString& /*windowsRelative*/, const QString& elsewhere) { return elsewhere; }

}  // namespace zelk
