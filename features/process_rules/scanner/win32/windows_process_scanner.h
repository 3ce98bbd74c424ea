#pragma once

// The Windows scanner's system side: child processes started by their full
// path in the system folder, the uninstall entries of the registry and the
// Start-menu shortcuts. Plain C++ over the Windows API (no Qt); the readers
// of windows_scan_readers.h turn the outputs into entries. Every run of a
// child program ends within `limit`.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "core/base/win32/system_program.h"
#include "features/process_rules/scanner/win32/child_program.h"
#include "features/process_rules/scanner/windows_scan_readers.h"

namespace zelk::win32 {

struct RunningScan {
  std::vector<scan::ProcessEntry> processes;  // sorted by lower-case name
  bool fromTaskList = false;
};
// The process query, falling back to tasklist when it fails (also by running
// out of time) or lists nothing. Throws when tasklist cannot be started or
// does not end in time either.
RunningScan scanRunning(std::chrono::milliseconds limit = kProgramTimeLimit);

// The four uninstall locations (HKLM, then HKCU; native, then Wow6432Node),
// one entry per executable. Throws when listing a location's subkeys fails.
std::vector<scan::AppEntry> registryApps();
// The Start-menu shortcuts. Throws, with a text for the user, when
// PowerShell cannot be started, fails, runs out of time or answers what is
// no list: the installed list would look complete without them.
std::vector<scan::AppEntry> startMenuApps(std::chrono::milliseconds limit = kProgramTimeLimit);
// Both, merged and sorted; fails when either fails.
std::vector<scan::AppEntry> scanInstalled(std::chrono::milliseconds limit = kProgramTimeLimit);

std::optional<std::string> environmentVariable(const std::string& name);
bool fileExists(const std::string& path);

}  // namespace zelk::win32
