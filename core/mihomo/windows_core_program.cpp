#include "core/mihomo/core_program.h"

namespace zelk {

// The elevated program's own rights serve the core: no copy carries one.
QString coreProgramToStart(const QString& installed) { return installed; }

QString coreRightMissing(qint64) { return {}; }

}  // namespace zelk
