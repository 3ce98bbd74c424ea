#pragma once

#include <QString>

namespace zelk::engine {

// Whether pkexec may run the program at `path` as root: a file owned by root
// that only root can change, in folders up to "/" that only root can change.
// A password typed for the guard must never run what the user's own programs
// could have put there. `rootUid` is for tests.
bool isRootOnlyProgram(const QString& path, unsigned rootUid = 0);

}  // namespace zelk::engine
