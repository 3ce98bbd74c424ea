#include "core/api/os_version.h"

#include <sys/utsname.h>

#include <QSysInfo>

namespace zelk {

QString osVersionText() {
  utsname name{};
  if (uname(&name) != 0) return QSysInfo::kernelType();
  return QStringLiteral("%1 %2 %3")
      .arg(QString::fromLocal8Bit(name.sysname), QString::fromLocal8Bit(name.release),
           QString::fromLocal8Bit(name.version));
}

}  // namespace zelk
