#pragma once

#include <QString>

namespace zelk::engine {

// Where an installation puts the firewall guard helper: the path the polkit
// action names, so that pkexec asks with our action's message and no other
// program runs under it. Set at configure time (ZELK_GUARD_HELPER_PATH).
QString installedGuardHelperPath();

// Where an installation puts the proxy core: the one program the helper
// gives the network right (ZELK_INSTALLED_CORE_PATH).
QString installedCorePath();

// The helper to run: the installed one when it is there, else the one beside
// the program (a build tree, where pkexec asks under its generic action).
// `installed` is for tests; by default installedGuardHelperPath().
QString guardHelperPath(const QString& programFolder, const QString& installed = installedGuardHelperPath());

// The failure named when the helper is not a program root alone may change
// (engine/posix/root_only_program.h); its path follows.
inline constexpr const char* kGuardHelperNotRootOnlyMessage =
    "The firewall guard helper must belong to root and be writable by root alone: ";

}  // namespace zelk::engine
