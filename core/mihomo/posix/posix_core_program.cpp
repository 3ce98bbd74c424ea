#include "core/mihomo/core_program.h"

#include <unistd.h>

#include "core/mihomo/posix/core_capability_copy.h"

namespace zelk {

QString coreProgramToStart(const QString& installed) {
  // Root's own start needs no copy: it has every right.
  if (geteuid() == 0) return installed;
  const CoreCapabilityCopy privileged(CoreCapabilityCopy::defaultFolder());
  return privileged.isCurrentFor(installed) ? privileged.copyPath() : installed;
}

}  // namespace zelk
