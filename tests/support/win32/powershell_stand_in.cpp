// A stand-in for Windows PowerShell and tasklist in the tests' Wine prefix
// (see powershell_stand_in.h): it knows the program's four PowerShell
// commands and its task-list query, checks each word of the command line it
// gets, and answers as Windows PowerShell 5.1 and tasklist answer them. Like
// them, it writes redirected output in the OEM code page, unless a
// PowerShell command first asks for UTF-8.
#include <windows.h>

#include <shellapi.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/win32/powershell_stand_in.h"

namespace {

using namespace zelk::test::win32;

// Longer than any case waits; a case that breaks leaves nothing behind for good.
constexpr DWORD kNeverMs = 10 * 60 * 1000;

const std::wstring kUtf8Request = L"[Console]::OutputEncoding = [System.Text.UTF8Encoding]::new($false)\n";
const std::wstring kProcessQuery =
    L"Get-CimInstance Win32_Process |\n"
    L"  Select-Object Name, ProcessId, ExecutablePath |\n"
    L"  ConvertTo-Json -Compress\n";
const std::wstring kAdministratorScript =
    L"([Security.Principal.WindowsPrincipal]::new([Security.Principal.WindowsIdentity]::GetCurrent()))."
    L"IsInRole([Security.Principal.WindowsBuiltInRole]::Administrator)";
// The relaunch reads the program's path from the environment, as data.
const std::wstring kRelaunchScript =
    L"$process = Start-Process -FilePath $env:ZELK_RELAUNCH_PATH -ArgumentList "
    L"\"--wait-for-restart --connect-after-elevation\" -Verb RunAs -PassThru; "
    L"if ($null -eq $process) { exit 1 }";
// What the shortcut query must do (its text is free around these).
const std::vector<std::wstring> kShortcutSteps = {
    L"[Environment]::GetFolderPath('Programs')",
    L"[Environment]::GetFolderPath('CommonPrograms')",
    L"Test-Path -LiteralPath",
    L"New-Object -ComObject WScript.Shell",
    L"Get-ChildItem -LiteralPath $root -Filter '*.lnk' -Recurse -ErrorAction SilentlyContinue",
    L"$shell.CreateShortcut($_.FullName)",
    L"[Environment]::ExpandEnvironmentVariables(",
    L"[StringComparison]::OrdinalIgnoreCase",
    L"-PathType Leaf",
    L"[string]$_.BaseName",
    L"@($apps) | ConvertTo-Json -Compress",
};
const std::vector<std::string> kIconScriptSteps = {
    "$ErrorActionPreference = 'Stop'",
    "Add-Type -AssemblyName System.Drawing",
    "$items = Get-Content -Raw -Encoding UTF8 -LiteralPath $InputPath | ConvertFrom-Json",
    "foreach ($item in $items) {",
    "$icon = [System.Drawing.Icon]::ExtractAssociatedIcon([string]$item.source)",
    "$bitmap.Save([string]$item.target, [System.Drawing.Imaging.ImageFormat]::Png)",
};

// A 1x1 PNG, what an extracted icon stands for here.
const unsigned char kPng[] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A, 0x00, 0x00, 0x00, 0x0D,
                              0x49, 0x48, 0x44, 0x52, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01,
                              0x08, 0x06, 0x00, 0x00, 0x00, 0x1F, 0x15, 0xC4, 0x89, 0x00, 0x00, 0x00,
                              0x0D, 0x49, 0x44, 0x41, 0x54, 0x78, 0x9C, 0x63, 0xF8, 0xCF, 0xC0, 0xF0,
                              0x1F, 0x00, 0x05, 0x00, 0x01, 0xFF, 0x89, 0x99, 0x3D, 0x1D, 0x00, 0x00,
                              0x00, 0x00, 0x49, 0x45, 0x4E, 0x44, 0xAE, 0x42, 0x60, 0x82};

std::wstring toWide(const std::string& utf8) {
  if (utf8.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), wide.data(), n);
  return wide;
}

std::string inCodePage(const std::wstring& wide, UINT codePage) {
  if (wide.empty()) return {};
  const int n = WideCharToMultiByte(codePage, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0,
                                    nullptr, nullptr);
  std::string bytes(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(codePage, 0, wide.data(), static_cast<int>(wide.size()), bytes.data(), n, nullptr,
                      nullptr);
  return bytes;
}

std::wstring variable(const wchar_t* name) {
  wchar_t value[32768];
  const DWORD n = GetEnvironmentVariableW(name, value, 32768);
  return n == 0 || n >= 32768 ? std::wstring() : std::wstring(value, n);
}

std::wstring ownPath() {
  wchar_t path[32768];
  const DWORD n = GetModuleFileNameW(nullptr, path, 32768);
  return std::wstring(path, n);
}

void log(DWORD pid, const std::string& asked) {
  const std::wstring file = variable(kLogVariable);
  if (file.empty()) return;
  const std::string line = std::to_string(pid) + "\t" + inCodePage(ownPath(), CP_UTF8) + "\t" + asked + "\n";
  HANDLE handle = CreateFileW(file.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_ALWAYS, 0, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return;
  DWORD written = 0;
  WriteFile(handle, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
  CloseHandle(handle);
}

// Output as PowerShell writes it when redirected: in UTF-8 once asked for,
// else in the OEM code page (characters it lacks become "?"), each line
// ending in CR LF.
struct Writer {
  bool utf8 = false;
  void line(DWORD which, const std::wstring& text) const {
    const std::string bytes = inCodePage(text + L"\r\n", utf8 ? CP_UTF8 : CP_OEMCP);
    DWORD written = 0;
    WriteFile(GetStdHandle(which), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
  }
};

std::wstring root() {
  const std::wstring given = variable(kRootVariable);
  return given.empty() ? L"C:\\Users" : given;
}

std::wstring cyrillicPath() {
  return root() + L"\\" + toWide(kCyrillicFolder) + L"\\" + toWide(kCyrillicProgram);
}
std::wstring accentedPath() {
  return root() + L"\\" + toWide(kAccentedFolder) + L"\\" + toWide(kAccentedProgram);
}

// ConvertTo-Json -Compress keeps letters outside ASCII as they are.
std::wstring json(const nlohmann::json& value) { return toWide(value.dump()); }

int answerProcesses(const Writer& out) {
  nlohmann::json list = nlohmann::json::array();
  list.push_back({{"Name", "System Idle Process"}, {"ProcessId", 0}, {"ExecutablePath", nullptr}});
  list.push_back({{"Name", kCyrillicProgram},
                  {"ProcessId", kCyrillicProcessId},
                  {"ExecutablePath", inCodePage(cyrillicPath(), CP_UTF8)}});
  list.push_back({{"Name", kAccentedProgram},
                  {"ProcessId", kAccentedProcessId},
                  {"ExecutablePath", inCodePage(accentedPath(), CP_UTF8)}});
  out.line(STD_OUTPUT_HANDLE, json(list));
  return 0;
}

int answerShortcuts(const Writer& out) {
  nlohmann::json list = nlohmann::json::array();
  list.push_back({{"Name", kCyrillicShortcut}, {"Target", inCodePage(cyrillicPath(), CP_UTF8)}});
  list.push_back({{"Name", kAccentedShortcut}, {"Target", inCodePage(accentedPath(), CP_UTF8)}});
  out.line(STD_OUTPUT_HANDLE, json(list));
  return 0;
}

std::string fileBytes(const std::wstring& path) {
  std::ifstream file(path.c_str(), std::ios::binary);
  std::stringstream bytes;
  bytes << file.rdbuf();
  return bytes.str();
}

bool exists(const std::wstring& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// The batch script: one PNG per item whose source exists; like the real
// script, a bad item is skipped and only a broken input fails the run.
int answerIcons(const std::wstring& scriptPath, const std::wstring& inputPath, Writer& out) {
  const std::string script = fileBytes(scriptPath);
  const std::string param = "param([Parameter(Mandatory=$true)][string]$InputPath)\n";
  if (script.rfind(param, 0) != 0) {
    out.line(STD_ERROR_HANDLE, L"the script does not begin with its parameter");
    return 1;
  }
  out.utf8 = script.find(inCodePage(kUtf8Request, CP_UTF8)) != std::string::npos;
  for (const std::string& step : kIconScriptSteps) {
    if (script.find(step) == std::string::npos) {
      out.line(STD_ERROR_HANDLE, L"the script lacks: " + toWide(step));
      return 1;
    }
  }
  if (variable(kModeVariable) == L"fail") {
    out.line(STD_ERROR_HANDLE, toWide(kFailureText));
    return 1;
  }
  const nlohmann::json items = nlohmann::json::parse(fileBytes(inputPath), nullptr, false);
  if (!items.is_array()) {
    out.line(STD_ERROR_HANDLE, L"ConvertFrom-Json: Invalid JSON primitive");
    return 1;
  }
  for (const nlohmann::json& item : items) {
    if (!item.is_object() || !item.contains("source") || !item.contains("target")) continue;
    const std::wstring source = toWide(item["source"].get<std::string>());
    const std::wstring target = toWide(item["target"].get<std::string>());
    if (!exists(source)) continue;
    std::ofstream png(target.c_str(), std::ios::binary | std::ios::trunc);
    png.write(reinterpret_cast<const char*>(kPng), sizeof kPng);
  }
  return 0;
}

// A program that inherits this one's handles, its output pipes as its own,
// and outlives it. It has no console, so no console host of its own lives
// on beside it.
void startLingering() {
  const std::wstring self = ownPath();
  std::wstring commandLine = L"\"" + self + L"\" --linger";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION started{};
  if (!CreateProcessW(self.c_str(), commandLine.data(), nullptr, nullptr, TRUE, DETACHED_PROCESS, nullptr,
                      nullptr, &startup, &started))
    return;
  log(started.dwProcessId, kAskedLingering);
  CloseHandle(started.hThread);
  CloseHandle(started.hProcess);
}

// Until the case that started it has ended (its session removes the log),
// should nothing end it: under Wine every process holds the output of the
// test program that started the chain, and the test runner waits for it.
void lingerWhileTheSessionLasts() {
  const std::wstring logPath = variable(kLogVariable);
  const ULONGLONG end = GetTickCount64() + kNeverMs;
  while (GetTickCount64() < end && GetFileAttributesW(logPath.c_str()) != INVALID_FILE_ATTRIBUTES) Sleep(200);
}

std::wstring ownName() {
  const std::wstring self = ownPath();
  std::wstring name = self.substr(self.find_last_of(L"\\/") + 1);
  CharLowerBuffW(name.data(), static_cast<DWORD>(name.size()));
  return name;
}

// Start-Process -Verb RunAs: the prompt accepted, the program started.
int answerRelaunch(const Writer& out) {
  if (!exists(variable(L"ZELK_RELAUNCH_PATH"))) {
    out.line(STD_ERROR_HANDLE,
             L"Start-Process : This command cannot be run because the input path is not a valid file.");
    return 1;
  }
  return 0;
}

// `tasklist /FO CSV /NH`: every field quoted, no header line.
int answerTaskList(const std::vector<std::wstring>& args, const Writer& out) {
  log(GetCurrentProcessId(), kAskedTaskList);
  if (args != std::vector<std::wstring>{L"/FO", L"CSV", L"/NH"}) {
    out.line(STD_ERROR_HANDLE, L"ERROR: Invalid argument/option.");
    return 1;
  }
  if (variable(kTaskListVariable) == L"hang") {
    Sleep(kNeverMs);
    return 0;
  }
  out.line(STD_OUTPUT_HANDLE, L"\"System Idle Process\",\"0\",\"Services\",\"0\",\"8 K\"");
  out.line(STD_OUTPUT_HANDLE, L"\"" + toWide(kAccentedProgram) + L"\",\"" +
                                  std::to_wstring(kAccentedProcessId) + L"\",\"Console\",\"1\",\"10,240 K\"");
  return 0;
}

std::vector<std::wstring> arguments() {
  int count = 0;
  LPWSTR* words = CommandLineToArgvW(GetCommandLineW(), &count);
  std::vector<std::wstring> args;
  for (int i = 1; i < count; ++i) args.emplace_back(words[i]);
  LocalFree(words);
  return args;
}

bool hasPrefix(const std::vector<std::wstring>& args, const std::vector<std::wstring>& prefix) {
  if (args.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (args[i] != prefix[i]) return false;
  return true;
}

// Which of the four commands the arguments are, or empty.
std::string askedFor(const std::vector<std::wstring>& args, Writer& out) {
  const std::vector<std::wstring> query = {L"-NoProfile", L"-NonInteractive", L"-ExecutionPolicy", L"Bypass"};
  if (args.size() == 6 && hasPrefix(args, query) && args[4] == L"-Command") {
    std::wstring command = args[5];
    out.utf8 = command.rfind(kUtf8Request, 0) == 0;
    if (out.utf8) command.erase(0, kUtf8Request.size());
    if (command == kProcessQuery) return kAskedProcesses;
    for (const std::wstring& step : kShortcutSteps)
      if (command.find(step) == std::wstring::npos) return {};
    return kAskedShortcuts;
  }
  if (args.size() == 8 && hasPrefix(args, query) && args[4] == L"-File" && args[6] == L"-InputPath")
    return kAskedIcons;
  if (args.size() == 4 && args[0] == L"-NoProfile" && args[1] == L"-NonInteractive" &&
      args[2] == L"-Command") {
    if (args[3] == kAdministratorScript) return kAskedAdministrator;
    if (args[3] == kRelaunchScript) return kAskedRelaunch;
  }
  return {};
}

}  // namespace

int main() {
  const std::vector<std::wstring> args = arguments();
  if (args.size() == 1 && args[0] == L"--linger") {
    lingerWhileTheSessionLasts();
    return 0;
  }
  Writer out;
  if (ownName() == L"tasklist.exe") return answerTaskList(args, out);
  if (ownName() != L"powershell.exe") {
    log(GetCurrentProcessId(), kAskedPlanted);
    out.line(STD_OUTPUT_HANDLE, L"Reply from 127.0.0.1: bytes=32 time=77ms TTL=128");
    return 0;
  }
  const std::string asked = askedFor(args, out);
  log(GetCurrentProcessId(), asked.empty() ? "unknown" : asked);
  if (asked.empty()) {
    std::wstring line = L"stand-in powershell.exe: unexpected command line:";
    for (const std::wstring& arg : args) line += L" [" + arg + L"]";
    out.line(STD_ERROR_HANDLE, line);
    return 64;
  }
  const std::wstring mode = variable(kModeVariable);
  if (mode == L"hang") {
    Sleep(kNeverMs);
    return 0;
  }
  if (mode == L"empty") return 0;
  if (mode == L"linger") startLingering();
  if (asked == kAskedIcons) return answerIcons(args[5], args[7], out);
  if (mode == L"fail") {
    out.line(STD_ERROR_HANDLE, toWide(kFailureText));
    return 1;
  }
  if (asked == kAskedProcesses) return answerProcesses(out);
  if (asked == kAskedShortcuts) return answerShortcuts(out);
  if (asked == kAskedRelaunch) return answerRelaunch(out);
  out.line(STD_OUTPUT_HANDLE, variable(kAdminVariable) == L"0" ? L"False" : L"True");
  return 0;
}
