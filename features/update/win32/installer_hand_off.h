#pragma once

#include <string>
#include <vector>

namespace zelk::win32 {

// The arguments of the maker's installer for an update in place: quiet,
// closing the running program, no restart of its own, the update marker, the
// running program's folder and the log beside the installer.
std::vector<std::wstring> installerArguments(const std::wstring& programFolder,
                                             const std::wstring& installerFile);

// Starts `program` detached: no console, no standard streams, no inherited
// handle, its own process group, outside a job of ours where Windows allows
// it; working folder and environment are the caller's. Returns 0 or the
// Windows error code.
unsigned long startDetachedProcess(const std::wstring& program, const std::vector<std::wstring>& arguments);

// The folder of the running program's executable; empty when unknown.
std::wstring runningProgramFolder();

// Starts the installer with its arguments for the running program's folder.
// Returns 0 or the Windows error code.
unsigned long startInstaller(const std::wstring& installerFile);

// Ends the process at once with exit code 0: no shut-down step of the
// program or its libraries runs (the caller has saved what must outlive it).
[[noreturn]] void endProcessForUpdate();

}  // namespace zelk::win32
