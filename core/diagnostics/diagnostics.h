#pragma once

#include <QString>

#include "core/base/shared_result.h"

namespace zelk {

class ConnectionLog;

// The start-up step "diagnostics": waits for the log to initialise, routes Qt's
// critical and fatal messages and uncaught C++ exceptions into it (each hook
// chained to the one installed before), then records the application start.
SharedResult<> installDiagnostics();
// The same with another log (the hooks are installed once per process; a later
// call points them at the given log).
SharedResult<> installDiagnostics(ConnectionLog& log);

// The build number of this program, shown beside its version.
QString applicationBuildNumber();

}  // namespace zelk
