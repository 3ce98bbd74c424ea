#include "features/process_rules/scanner/win32/windows_process_scanner.h"

#include <windows.h>

#include <set>
#include <stdexcept>

namespace zelk::win32 {

namespace {

// Every PowerShell command starts by asking for UTF-8 output: names and
// paths outside the OEM code page would arrive garbled otherwise.
const std::wstring kProcessQuery = std::wstring(kUtf8OutputLine) +
                                   L"Get-CimInstance Win32_Process |\n"
                                   L"  Select-Object Name, ProcessId, ExecutablePath |\n"
                                   L"  ConvertTo-Json -Compress\n";

struct Key {
  HKEY handle = nullptr;
  ~Key() {
    if (handle != nullptr) RegCloseKey(handle);
  }
};

// REG_SZ, REG_EXPAND_SZ (as written) and REG_LINK give text; anything else is absent.
std::optional<std::string> readText(HKEY key, const wchar_t* name) {
  DWORD type = 0;
  DWORD size = 0;
  if (RegQueryValueExW(key, name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS) return std::nullopt;
  if (type != REG_SZ && type != REG_EXPAND_SZ && type != REG_LINK) return std::nullopt;
  if (size > 64 * 1024) return std::nullopt;
  std::wstring value(size / sizeof(wchar_t) + 1, L'\0');
  DWORD got = static_cast<DWORD>(value.size() * sizeof(wchar_t));
  if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(value.data()), &got) !=
      ERROR_SUCCESS)
    return std::nullopt;
  value.resize(got / sizeof(wchar_t));
  while (!value.empty() && value.back() == L'\0') value.pop_back();
  return narrow(value);
}

const std::wstring kStartMenuCommand =
    std::wstring(kUtf8OutputLine) +
    L"$roots = @([Environment]::GetFolderPath('Programs'), [Environment]::GetFolderPath('CommonPrograms')) "
    L"|\n"
    L"  Where-Object { $_ -and (Test-Path -LiteralPath $_) }\n"
    L"$shell = New-Object -ComObject WScript.Shell\n"
    L"$apps = foreach ($root in $roots) {\n"
    L"  Get-ChildItem -LiteralPath $root -Filter '*.lnk' -Recurse -ErrorAction SilentlyContinue | "
    L"ForEach-Object {\n"
    L"    try {\n"
    L"      $link = $shell.CreateShortcut($_.FullName)\n"
    L"      $target = [Environment]::ExpandEnvironmentVariables([string]$link.TargetPath).Trim()\n"
    L"      if ($target -and $target.EndsWith('.exe', [StringComparison]::OrdinalIgnoreCase) -and\n"
    L"          (Test-Path -LiteralPath $target -PathType Leaf)) {\n"
    L"        [pscustomobject]@{ Name = [string]$_.BaseName; Target = $target }\n"
    L"      }\n"
    L"    } catch { }\n"
    L"  }\n"
    L"}\n"
    L"@($apps) | ConvertTo-Json -Compress\n";

}  // namespace

std::optional<std::string> environmentVariable(const std::string& name) {
  const std::wstring wide = widen(name);
  const DWORD size = GetEnvironmentVariableW(wide.c_str(), nullptr, 0);
  if (size == 0) return std::nullopt;
  std::wstring value(size, L'\0');
  const DWORD got = GetEnvironmentVariableW(wide.c_str(), value.data(), size);
  value.resize(got);
  return narrow(value);
}

bool fileExists(const std::string& path) {
  const DWORD attributes = GetFileAttributesW(widen(path).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

RunningScan scanRunning(std::chrono::milliseconds limit) {
  RunningScan scan;
  bool queried = false;
  try {
    const auto output = runProgram(
        systemProgram(kPowerShellProgram),
        {L"-NoProfile", L"-NonInteractive", L"-ExecutionPolicy", L"Bypass", L"-Command", kProcessQuery},
        OutputText::Utf8, limit);
    if (output && output->exitCode == 0) {
      scan.processes = scan::readProcessQuery(output->out);
      queried = !scan.processes.empty();
    }
  } catch (const std::exception&) {
    queried = false;
  }
  if (!queried) {
    const auto output = runProgram(systemProgram(L"tasklist.exe"), {L"/FO", L"CSV", L"/NH"},
                                   OutputText::ConsoleCodePage, limit);
    if (!output) throw std::runtime_error("tasklist could not be started");
    scan.processes = scan::readTaskList(output->out);
    scan.fromTaskList = true;
  }
  scan::sortProcesses(scan.processes);
  return scan;
}

std::vector<scan::AppEntry> registryApps() {
  const std::pair<HKEY, const wchar_t*> locations[] = {
      {HKEY_LOCAL_MACHINE, L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall"},
      {HKEY_LOCAL_MACHINE, L"Software\\Wow6432Node\\Microsoft\\Windows\\CurrentVersion\\Uninstall"},
      {HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall"},
      {HKEY_CURRENT_USER, L"Software\\Wow6432Node\\Microsoft\\Windows\\CurrentVersion\\Uninstall"},
  };
  const scan::EnvLookup env = environmentVariable;
  std::vector<scan::AppEntry> apps;
  std::set<std::string> seen;
  for (const auto& [root, path] : locations) {
    Key location;
    if (RegOpenKeyExW(root, path, 0, KEY_READ, &location.handle) != ERROR_SUCCESS) continue;
    for (DWORD index = 0;; ++index) {
      wchar_t name[256];
      DWORD nameLength = 256;
      const LONG listed =
          RegEnumKeyExW(location.handle, index, name, &nameLength, nullptr, nullptr, nullptr, nullptr);
      if (listed == ERROR_NO_MORE_ITEMS) break;
      if (listed == ERROR_MORE_DATA) continue;  // a longer name than a key may have
      if (listed != ERROR_SUCCESS)
        throw std::runtime_error("cannot list uninstall entries (" + std::to_string(listed) + ")");
      Key entry;
      if (RegOpenKeyExW(location.handle, name, 0, KEY_READ, &entry.handle) != ERROR_SUCCESS) continue;
      const std::optional<std::string> displayName = readText(entry.handle, L"DisplayName");
      if (!displayName || displayName->empty()) continue;
      const std::optional<std::string> exe = scan::extractExe(readText(entry.handle, L"DisplayIcon"), env);
      if (!exe || !seen.insert(scan::lowerAscii(*exe)).second) continue;
      apps.push_back(
          {*displayName, *exe, scan::fileNamePart(*exe), readText(entry.handle, L"Publisher").value_or("")});
    }
  }
  return apps;
}

std::vector<scan::AppEntry> startMenuApps(std::chrono::milliseconds limit) {
  try {
    const std::wstring powerShell = systemProgram(kPowerShellProgram);
    const ProgramOutput output = succeeded(runProgram(powerShell,
                                                      {L"-NoProfile", L"-NonInteractive", L"-ExecutionPolicy",
                                                       L"Bypass", L"-Command", kStartMenuCommand},
                                                      OutputText::Utf8, limit),
                                           powerShell);
    return scan::readShortcutQuery(output.out, fileExists);
  } catch (const std::exception& error) {
    throw std::runtime_error(std::string("Start-menu shortcuts could not be read: ") + error.what());
  }
}

std::vector<scan::AppEntry> scanInstalled(std::chrono::milliseconds limit) {
  std::vector<scan::AppEntry> registry = registryApps();
  return scan::mergeInstalled(startMenuApps(limit), registry, fileExists);
}

}  // namespace zelk::win32
