#pragma once

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "features/process_rules/scanner/win32/child_program.h"

namespace zelk::win32 {

// %LOCALAPPDATA%\Zelk\process_icons_v2 (the temporary folder in place of
// LOCALAPPDATA when that is not set).
std::wstring iconCacheFolder();

// Trimmed, lower-case path -> PNG of every given executable that exists and
// whose icon is cached after the call; all misses are extracted by one
// PowerShell run. Throws when the folder cannot be made or the batch fails
// (ProgramTimedOut when it runs out of time).
std::map<std::string, std::string> iconsForExecutables(const std::vector<std::string>& paths,
                                                       std::chrono::milliseconds limit = kProgramTimeLimit);

// The lower case Windows compares paths in.
std::string lowerPath(const std::string& path);

}  // namespace zelk::win32
