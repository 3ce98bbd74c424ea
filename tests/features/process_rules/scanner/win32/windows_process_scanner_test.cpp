#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>

#include "features/process_rules/scanner/icon_cache_key.h"
#include "features/process_rules/scanner/win32/windows_icon_cache.h"
#include "features/process_rules/scanner/win32/windows_process_scanner.h"

using namespace zelk;

namespace {

const std::wstring kUninstall = L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\";

std::string selfPath() {
  wchar_t path[MAX_PATH];
  const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
  return win32::narrow(std::wstring(path, length));
}

// Entries are added the way an installer's own tools would: reg.exe from the system folder.
void regAdd(const std::wstring& root, const std::wstring& key, const std::wstring& value,
            const std::wstring& type, const std::wstring& data) {
  const auto result = win32::runProgram(
      win32::systemProgram(L"reg.exe"),
      {L"add", root + L"\\" + kUninstall + key, L"/v", value, L"/t", type, L"/d", data, L"/f"});
  ASSERT_TRUE(result.has_value());
  ASSERT_EQ(result->exitCode, 0u) << result->err;
}

void regDelete(const std::wstring& root, const std::wstring& key) {
  win32::runProgram(win32::systemProgram(L"reg.exe"), {L"delete", root + L"\\" + kUninstall + key, L"/f"});
}

TEST(WindowsProcessScanner, UninstallEntriesAreListedOncePerExecutable) {
  const std::wstring self = win32::widen(selfPath());
  regAdd(L"HKLM", L"ZelkTestMachine", L"DisplayName", L"REG_SZ", L"Zelk Test Machine");
  regAdd(L"HKLM", L"ZelkTestMachine", L"DisplayIcon", L"REG_SZ", L"\"" + self + L"\",0");
  regAdd(L"HKLM", L"ZelkTestMachine", L"Publisher", L"REG_SZ", L"Maker");
  regAdd(L"HKCU", L"ZelkTestUser", L"DisplayName", L"REG_SZ", L"Zelk Test User");
  regAdd(L"HKCU", L"ZelkTestUser", L"DisplayIcon", L"REG_SZ", self);
  regAdd(L"HKCU", L"ZelkTestDword", L"DisplayName", L"REG_SZ", L"Dword Icon");
  regAdd(L"HKCU", L"ZelkTestDword", L"DisplayIcon", L"REG_DWORD", L"5");
  regAdd(L"HKCU", L"ZelkTestExpand", L"DisplayName", L"REG_SZ", L"Expanded");
  regAdd(L"HKCU", L"ZelkTestExpand", L"DisplayIcon", L"REG_EXPAND_SZ", L"%SystemRoot%\\system32\\reg.exe");

  const auto apps = win32::registryApps();
  auto named = [&](const std::string& name) {
    return std::count_if(apps.begin(), apps.end(), [&](const scan::AppEntry& a) { return a.name == name; });
  };
  EXPECT_EQ(named("Zelk Test Machine"), 1);
  EXPECT_EQ(named("Zelk Test User"), 0);  // the same executable, visited later
  EXPECT_EQ(named("Dword Icon"), 0);
  ASSERT_EQ(named("Expanded"), 1);
  const auto machine = std::find_if(apps.begin(), apps.end(),
                                    [](const scan::AppEntry& a) { return a.name == "Zelk Test Machine"; });
  EXPECT_EQ(machine->execPath, selfPath());
  EXPECT_EQ(machine->publisher, "Maker");
  const auto expanded =
      std::find_if(apps.begin(), apps.end(), [](const scan::AppEntry& a) { return a.name == "Expanded"; });
  EXPECT_EQ(expanded->execPath.find('%'), std::string::npos);

  // The merged list keeps the test's own program (an existing executable).
  const auto installed = win32::scanInstalled();
  EXPECT_TRUE(std::any_of(installed.begin(), installed.end(),
                          [](const scan::AppEntry& a) { return a.name == "Zelk Test Machine"; }));

  for (const wchar_t* key : {L"ZelkTestUser", L"ZelkTestDword", L"ZelkTestExpand"}) regDelete(L"HKCU", key);
  regDelete(L"HKLM", L"ZelkTestMachine");
}

TEST(WindowsProcessScanner, AnEmptyProcessQueryFallsBackToTheTaskList) {
  const win32::RunningScan scan = win32::scanRunning();
  // Under Wine the process query prints nothing, so the task list answers.
  EXPECT_TRUE(scan.fromTaskList || !scan.processes.empty());
}

TEST(WindowsProcessScanner, ProgramsComeFromTheSystemFolder) {
  wchar_t folder[MAX_PATH];
  const UINT length = GetSystemDirectoryW(folder, MAX_PATH);
  EXPECT_EQ(win32::systemProgram(L"tasklist.exe"), std::wstring(folder, length) + L"\\tasklist.exe");
  EXPECT_FALSE(win32::runProgram(win32::systemProgram(L"no-such-program.exe"), {}).has_value());
  const auto echo = win32::runProgram(win32::systemProgram(L"cmd.exe"), {L"/c", L"echo a b"});
  ASSERT_TRUE(echo.has_value());
  EXPECT_EQ(scan::trimText(echo->out), "a b");
}

}  // namespace

namespace {

TEST(WindowsIconCache, ACachedIconIsFoundWithoutABatch) {
  const std::string self = selfPath();
  // The cache file the key names, made in advance: a hit needs no PowerShell.
  WIN32_FILE_ATTRIBUTE_DATA data{};
  ASSERT_TRUE(GetFileAttributesExW(win32::widen(self).c_str(), GetFileExInfoStandard, &data));
  const std::int64_t ticks = (static_cast<std::int64_t>(data.ftLastWriteTime.dwHighDateTime) << 32) |
                             data.ftLastWriteTime.dwLowDateTime;
  const std::int64_t size = (static_cast<std::int64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
  const std::string name =
      scan::iconCacheFileName(win32::lowerPath(self), (ticks - 116444736000000000LL) / 10, size);
  win32::iconsForExecutables({});  // makes the folders
  const std::wstring file = win32::iconCacheFolder() + L"\\" + win32::widen(name);
  HANDLE handle = CreateFileW(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(handle, INVALID_HANDLE_VALUE);
  DWORD written = 0;
  WriteFile(handle, "png", 3, &written, nullptr);
  CloseHandle(handle);

  std::string upper = self;
  for (char& c : upper) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  const auto icons = win32::iconsForExecutables({"  " + self + " ", upper, "", "C:\\no\\such.exe"});
  ASSERT_EQ(icons.size(), 1u);
  EXPECT_EQ(icons.begin()->first, win32::lowerPath(self));
  EXPECT_EQ(icons.begin()->second, win32::narrow(file));
  DeleteFileW(file.c_str());
}

}  // namespace
