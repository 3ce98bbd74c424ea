#include "core/api/os_version.h"

#include <QSysInfo>

namespace zelk {

QString osVersionText() { return QSysInfo::prettyProductName(); }

}  // namespace zelk
