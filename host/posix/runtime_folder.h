#pragma once

#include <QString>

namespace zelk::host::posix {

// The user's private runtime folder for the instance lock and socket:
// $XDG_RUNTIME_DIR when it is a folder of ours that nobody else may enter,
// else "zelk-runtime" in the user's cache folder ($XDG_CACHE_HOME, or
// ~/.cache), where no other account can make it first: created 0700, made
// 0700 when it is ours with wider rights, refused when it is a link or
// another account's. Empty when neither is usable.
QString privateRuntimeFolder();

}  // namespace zelk::host::posix
