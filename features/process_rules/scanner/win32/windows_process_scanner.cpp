#include "features/process_rules/scanner/win32/windows_process_scanner.h"

#include <windows.h>

#include <set>
#include <stdexcept>
#include <thread>

#include "platform/win32/command_line_argument.h"

namespace zelk::win32 {

namespace {

const wchar_t* kPowerShell = L"WindowsPowerShell\\v1.0\\powershell.exe";

std::string fromCodePage(const std::string& bytes, UINT codePage) {
  if (bytes.empty()) return {};
  const int length =
      MultiByteToWideChar(codePage, 0, bytes.data(), static_cast<int>(bytes.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(length), L'\0');
  MultiByteToWideChar(codePage, 0, bytes.data(), static_cast<int>(bytes.size()), wide.data(), length);
  return narrow(wide);
}

std::string readAll(HANDLE pipe) {
  std::string data;
  char buffer[4096];
  DWORD read = 0;
  while (ReadFile(pipe, buffer, sizeof buffer, &read, nullptr) && read > 0) data.append(buffer, read);
  return data;
}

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

std::wstring widen(const std::string& utf8) {
  if (utf8.empty()) return {};
  const int length = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(length), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), wide.data(), length);
  return wide;
}

std::string narrow(const std::wstring& wide) {
  if (wide.empty()) return {};
  const int length = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0,
                                         nullptr, nullptr);
  std::string out(static_cast<std::size_t>(length), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out.data(), length, nullptr,
                      nullptr);
  return out;
}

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

std::wstring systemProgram(const std::wstring& relative) {
  wchar_t folder[MAX_PATH] = {};
  const UINT length = GetSystemDirectoryW(folder, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) throw std::runtime_error("the system folder is unknown");
  return std::wstring(folder, length) + L"\\" + relative;
}

std::optional<ProgramOutput> runProgram(const std::wstring& path, const std::vector<std::wstring>& args) {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE outRead = nullptr, outWrite = nullptr, errRead = nullptr, errWrite = nullptr;
  if (!CreatePipe(&outRead, &outWrite, &inherit, 0)) return std::nullopt;
  if (!CreatePipe(&errRead, &errWrite, &inherit, 0)) {
    CloseHandle(outRead);
    CloseHandle(outWrite);
    return std::nullopt;
  }
  SetHandleInformation(outRead, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(errRead, HANDLE_FLAG_INHERIT, 0);
  std::wstring commandLine = quoteCommandLineArgument(path);
  for (const std::wstring& arg : args) commandLine += L" " + quoteCommandLineArgument(arg);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = nullptr;
  startup.hStdOutput = outWrite;
  startup.hStdError = errWrite;
  PROCESS_INFORMATION process{};
  const BOOL started = CreateProcessW(path.c_str(), commandLine.data(), nullptr, nullptr, TRUE,
                                      CREATE_NO_WINDOW, nullptr, nullptr, &startup, &process);
  CloseHandle(outWrite);
  CloseHandle(errWrite);
  if (!started) {
    CloseHandle(outRead);
    CloseHandle(errRead);
    return std::nullopt;
  }
  // Both pipes are drained at once so that a full one never blocks the child.
  std::string err;
  std::thread errReader([&] { err = readAll(errRead); });
  const std::string out = readAll(outRead);
  errReader.join();
  WaitForSingleObject(process.hProcess, INFINITE);
  ProgramOutput result;
  GetExitCodeProcess(process.hProcess, &result.exitCode);
  CloseHandle(process.hProcess);
  CloseHandle(process.hThread);
  CloseHandle(outRead);
  CloseHandle(errRead);
  // Console programs write in the system's default encoding.
  result.out = fromCodePage(out, CP_ACP);
  result.err = fromCodePage(err, CP_ACP);
  return result;
}

RunningScan scanRunning() {
  RunningScan scan;
  bool queried = false;
  try {
    const auto output =
        runProgram(systemProgram(kPowerShell),
                   {L"-NoProfile", L"-NonInteractive", L"-ExecutionPolicy", L"Bypass", L"-Command",
                    L"Get-CimInstance Win32_Process |\n  Select-Object Name, ProcessId, "
                    L"ExecutablePath |\n  ConvertTo-Json -Compress\n"});
    if (output && output->exitCode == 0) {
      scan.processes = scan::readProcessQuery(output->out);
      queried = !scan.processes.empty();
    }
  } catch (const std::exception&) {
    queried = false;
  }
  if (!queried) {
    const auto output = runProgram(systemProgram(L"tasklist.exe"), {L"/FO", L"CSV", L"/NH"});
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

std::vector<scan::AppEntry> startMenuApps() {
  try {
    const auto output = runProgram(
        systemProgram(kPowerShell),
        {L"-NoProfile", L"-NonInteractive", L"-ExecutionPolicy", L"Bypass", L"-Command", kStartMenuCommand});
    if (!output || output->exitCode != 0) return {};
    return scan::readShortcutQuery(output->out, fileExists);
  } catch (const std::exception&) {
    return {};
  }
}

std::vector<scan::AppEntry> scanInstalled() {
  std::vector<scan::AppEntry> registry = registryApps();
  return scan::mergeInstalled(startMenuApps(), registry, fileExists);
}

}  // namespace zelk::win32
