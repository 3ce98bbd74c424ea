#pragma once

// Readers of what the Windows scanner collects: the output of the process,
// task-list and shortcut queries and the values of uninstall entries. Plain
// C++ on UTF-8 text, without Windows or Qt, so they are tested on every
// platform with recorded outputs; win32/ feeds them.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace zelk::scan {

struct ProcessEntry {
  std::string name;
  std::int64_t processId = 0;
  std::string executablePath;
};

struct AppEntry {
  std::string name;
  std::string execPath;
  std::string processName;
  std::string publisher;
};

// Looks up an environment variable; none when it is not set.
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;
using FileExists = std::function<bool(const std::string& path)>;

// The process query's JSON ("Name", "ProcessId", "ExecutablePath"). Throws
// std::runtime_error on undecodable output or a process id of another kind.
std::vector<ProcessEntry> readProcessQuery(const std::string& output);
// `tasklist /FO CSV /NH` lines; lines without quote-comma-quote are skipped.
std::vector<ProcessEntry> readTaskList(const std::string& output);
// The shortcut query's JSON ("Name", "Target"). Throws std::runtime_error on
// undecodable output: a list that silently lacks the Start menu's
// applications would look complete.
std::vector<AppEntry> readShortcutQuery(const std::string& output, const FileExists& exists);

// The file name part of a path (after the last backslash or slash).
std::string fileNamePart(const std::string& path);
std::string expandEnvironmentVariables(const std::string& text, const EnvLookup& env);
// The executable an uninstall entry's DisplayIcon names, or none.
std::optional<std::string> extractExe(const std::optional<std::string>& displayIcon, const EnvLookup& env);
bool isUserApplication(const std::string& name, const std::string& path, const FileExists& exists);

// Start-menu entries first (first per lower-case process name), then the
// registry entries that pass isUserApplication and whose name is not taken;
// sorted by name (case-sensitive, UTF-16 order).
std::vector<AppEntry> mergeInstalled(const std::vector<AppEntry>& startMenu,
                                     const std::vector<AppEntry>& registry, const FileExists& exists);
// By lower-case name.
void sortProcesses(std::vector<ProcessEntry>& processes);

std::string lowerAscii(std::string text);
std::string trimText(const std::string& text);

}  // namespace zelk::scan
