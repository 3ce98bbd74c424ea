#pragma once

#include <QString>

namespace zelk::host::posix {

// The user's private runtime folder for the instance lock and socket:
// $XDG_RUNTIME_DIR when it is a folder of ours that nobody else may enter,
// else /tmp/zelk-<uid> (created 0700, and refused when it exists with another
// owner, other access rights or as a link). Empty when neither is usable.
QString privateRuntimeFolder();

}  // namespace zelk::host::posix
