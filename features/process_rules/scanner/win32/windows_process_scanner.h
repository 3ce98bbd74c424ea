#pragma once

// The Windows scanner's system side: child processes started by their full
// path in the system folder, the uninstall entries of the registry and the
// Start-menu shortcuts. Plain C++ over the Windows API (no Qt); the readers
// of windows_scan_readers.h turn the outputs into entries.

#include <optional>
#include <string>
#include <vector>

#include "features/process_rules/scanner/windows_scan_readers.h"

namespace zelk::win32 {

struct ProgramOutput {
  unsigned long exitCode = 0;
  std::string out;  // UTF-8
  std::string err;  // UTF-8
};

// `relative` below the system folder (GetSystemDirectoryW), such as
// "WindowsPowerShell\\v1.0\\powershell.exe". Never a bare name: a bare name
// is looked up in the program's and the current folder first.
std::wstring systemProgram(const std::wstring& relative);
// Starts the program without a shell and waits for it; none when it cannot start.
std::optional<ProgramOutput> runProgram(const std::wstring& path, const std::vector<std::wstring>& args);

struct RunningScan {
  std::vector<scan::ProcessEntry> processes;  // sorted by lower-case name
  bool fromTaskList = false;
};
// The process query, falling back to tasklist when it fails or lists
// nothing. Throws when tasklist cannot be started either.
RunningScan scanRunning();

// The four uninstall locations (HKLM, then HKCU; native, then Wow6432Node),
// one entry per executable. Throws when listing a location's subkeys fails.
std::vector<scan::AppEntry> registryApps();
// The Start-menu shortcuts; never throws.
std::vector<scan::AppEntry> startMenuApps();
// Both, merged and sorted.
std::vector<scan::AppEntry> scanInstalled();

std::optional<std::string> environmentVariable(const std::string& name);
bool fileExists(const std::string& path);
std::wstring widen(const std::string& utf8);
std::string narrow(const std::wstring& wide);

}  // namespace zelk::win32
