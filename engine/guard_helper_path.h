#pragma once

#include <QString>

namespace zelk::engine {

// Where an installation puts the firewall guard helper: the path the polkit
// action names, so that pkexec asks with our action's message and no other
// program runs under it. Set at configure time (ZELK_GUARD_HELPER_PATH).
QString installedGuardHelperPath();

// The helper to run: the installed one when it is there, else the one beside
// the program (a build tree, where pkexec asks under its generic action).
// `installed` is for tests; by default installedGuardHelperPath().
QString guardHelperPath(const QString& programFolder, const QString& installed = installedGuardHelperPath());

}  // namespace zelk::engine
