#pragma once

#include <QString>

#include "app/services/neighbour_services.h"

namespace zelk {

// The command the login entry runs for the executable at `path`. Windows: the
// path in double quotes (its paths cannot hold one). Linux: the path as one
// quoted Exec argument of a desktop entry, escaped so that quotes, '`', '$',
// '\' and '%' in the path stay part of it.
QString startupExecutablePath(const QString& path);

// The executable a login should start: the running one, except that a
// program run from a release of the self-update's install layout
// (<root>/releases/<version>/, with <root>/current naming that release) is
// started through <root>/current, so that a login after an update starts the
// new release.
QString startupProgramPath(const QString& executablePath);

// The login-entry facility of this platform: XDG autostart on Linux, the
// current user's Run entry on Windows. One per process.
app::LaunchAtStartup& platformLaunchAtStartup();

}  // namespace zelk
