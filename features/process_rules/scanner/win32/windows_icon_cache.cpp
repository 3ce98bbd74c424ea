#include "features/process_rules/scanner/win32/windows_icon_cache.h"

#include <windows.h>

#include <fstream>
#include <set>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "features/process_rules/scanner/icon_cache_key.h"
#include "features/process_rules/scanner/win32/windows_process_scanner.h"
#include "features/process_rules/scanner/windows_scan_readers.h"

namespace zelk::win32 {

namespace {

// Its errors reach us as UTF-8 too (kUtf8OutputLine, after the parameters,
// which must come first).
const std::string kScript =
    "param([Parameter(Mandatory=$true)][string]$InputPath)\n" + narrow(kUtf8OutputLine) +
    "$ErrorActionPreference = 'Stop'\n"
    "Add-Type -AssemblyName System.Drawing\n"
    "$items = Get-Content -Raw -Encoding UTF8 -LiteralPath $InputPath | ConvertFrom-Json\n"
    "foreach ($item in $items) {\n"
    "  try {\n"
    "    $icon = [System.Drawing.Icon]::ExtractAssociatedIcon([string]$item.source)\n"
    "    if ($null -eq $icon) { continue }\n"
    "    $bitmap = $icon.ToBitmap()\n"
    "    $bitmap.Save([string]$item.target, [System.Drawing.Imaging.ImageFormat]::Png)\n"
    "    $bitmap.Dispose()\n"
    "    $icon.Dispose()\n"
    "  } catch { }\n"
    "}\n";

bool present(const std::wstring& file) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!GetFileAttributesExW(file.c_str(), GetFileExInfoStandard, &data)) return false;
  if (data.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) return false;
  return data.nFileSizeHigh != 0 || data.nFileSizeLow != 0;
}

void makeFolder(const std::wstring& folder) {
  if (!CreateDirectoryW(folder.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS)
    throw std::runtime_error("cannot create folder " + narrow(folder));
}

std::wstring tempFolder() {
  wchar_t buffer[MAX_PATH + 1];
  const DWORD length = GetTempPathW(MAX_PATH + 1, buffer);
  if (length == 0) throw std::runtime_error("the temporary folder is unknown");
  std::wstring folder(buffer, length);
  if (!folder.empty() && folder.back() == L'\\') folder.pop_back();
  return folder;
}

void writeFile(const std::wstring& path, const std::string& bytes) {
  std::ofstream out(path.c_str(), std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.flush();
  if (!out) throw std::runtime_error("cannot write " + narrow(path));
}

void removeTree(const std::wstring& folder) {
  WIN32_FIND_DATAW found{};
  HANDLE search = FindFirstFileW((folder + L"\\*").c_str(), &found);
  if (search != INVALID_HANDLE_VALUE) {
    do {
      const std::wstring name = found.cFileName;
      if (name != L"." && name != L"..") DeleteFileW((folder + L"\\" + name).c_str());
    } while (FindNextFileW(search, &found));
    FindClose(search);
  }
  RemoveDirectoryW(folder.c_str());
}

void extractBatch(const nlohmann::json& jobs, std::chrono::milliseconds limit) {
  const std::wstring folder = tempFolder() + L"\\zelk_process_icons_" +
                              std::to_wstring(GetCurrentProcessId()) + L"_" +
                              std::to_wstring(GetTickCount64());
  makeFolder(folder);
  try {
    writeFile(folder + L"\\icons.json", jobs.dump());
    writeFile(folder + L"\\extract-icons.ps1", kScript);
    const std::wstring powerShell = systemProgram(kPowerShellProgram);
    succeeded(runProgram(powerShell,
                         {L"-NoProfile", L"-NonInteractive", L"-ExecutionPolicy", L"Bypass", L"-File",
                          folder + L"\\extract-icons.ps1", L"-InputPath", folder + L"\\icons.json"},
                         OutputText::Utf8, limit),
              powerShell);
  } catch (...) {
    removeTree(folder);
    throw;
  }
  removeTree(folder);
}

}  // namespace

std::string lowerPath(const std::string& path) {
  std::wstring wide = widen(scan::trimText(path));
  if (!wide.empty()) CharLowerBuffW(wide.data(), static_cast<DWORD>(wide.size()));
  return narrow(wide);
}

std::wstring iconCacheFolder() {
  const std::optional<std::string> local = environmentVariable("LOCALAPPDATA");
  const std::wstring base = local && !local->empty() ? widen(*local) : tempFolder();
  return base + L"\\Zelk\\process_icons_v2";
}

std::map<std::string, std::string> iconsForExecutables(const std::vector<std::string>& paths,
                                                       std::chrono::milliseconds limit) {
  const std::wstring folder = iconCacheFolder();
  makeFolder(folder.substr(0, folder.rfind(L'\\')));
  makeFolder(folder);
  std::vector<std::pair<std::string, std::wstring>> remembered;  // lower-case path, cache file
  nlohmann::json jobs = nlohmann::json::array();
  std::set<std::string> seen;
  for (const std::string& given : paths) {
    const std::string path = scan::trimText(given);
    if (path.empty() || !fileExists(path)) continue;
    const std::string lower = lowerPath(path);
    if (!seen.insert(lower).second) continue;
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!GetFileAttributesExW(widen(path).c_str(), GetFileExInfoStandard, &data)) continue;
    // FILETIME counts 100 ns steps from 1601; the key counts µs from 1970.
    const std::int64_t ticks = (static_cast<std::int64_t>(data.ftLastWriteTime.dwHighDateTime) << 32) |
                               data.ftLastWriteTime.dwLowDateTime;
    const std::int64_t micros = (ticks - 116444736000000000LL) / 10;
    const std::int64_t size = (static_cast<std::int64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
    const std::wstring file = folder + L"\\" + widen(scan::iconCacheFileName(lower, micros, size));
    remembered.emplace_back(lower, file);
    if (!present(file)) jobs.push_back({{"source", path}, {"target", narrow(file)}});
  }
  if (!jobs.empty()) extractBatch(jobs, limit);
  std::map<std::string, std::string> result;
  for (const auto& [lower, file] : remembered) {
    if (present(file)) result[lower] = narrow(file);
  }
  return result;
}

}  // namespace zelk::win32
