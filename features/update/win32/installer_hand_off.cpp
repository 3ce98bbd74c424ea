#include "features/update/win32/installer_hand_off.h"

#include <windows.h>

#include "platform/win32/command_line_argument.h"

namespace zelk::win32 {

namespace {

std::wstring parentFolder(const std::wstring& path) {
  const std::size_t slash = path.find_last_of(L"\\/");
  return slash == std::wstring::npos ? std::wstring() : path.substr(0, slash);
}

}  // namespace

std::vector<std::wstring> installerArguments(const std::wstring& programFolder,
                                             const std::wstring& installerFile) {
  std::wstring logFolder = parentFolder(installerFile);
  return {L"/SILENT",
          L"/CLOSEAPPLICATIONS",
          L"/NORESTART",
          L"/ZELKAUTOUPDATE=1",
          L"/DIR=" + programFolder,
          L"/LOG=" + (logFolder.empty() ? std::wstring() : logFolder + L"\\") + L"install.log"};
}

unsigned long startDetachedProcess(const std::wstring& program, const std::vector<std::wstring>& arguments) {
  std::wstring commandLine = quoteCommandLineArgument(program);
  for (const std::wstring& argument : arguments) commandLine += L" " + quoteCommandLineArgument(argument);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  DWORD flags = DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP;
  // A job that ends its processes with ours would end the installer too.
  BOOL inJob = FALSE;
  if (IsProcessInJob(GetCurrentProcess(), nullptr, &inJob) && inJob) flags |= CREATE_BREAKAWAY_FROM_JOB;
  BOOL started = CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, FALSE, flags, nullptr,
                                nullptr, &startup, &process);
  if (!started && (flags & CREATE_BREAKAWAY_FROM_JOB) && GetLastError() == ERROR_ACCESS_DENIED) {
    // The job forbids leaving it: the installer closes us anyway.
    flags &= ~static_cast<DWORD>(CREATE_BREAKAWAY_FROM_JOB);
    started = CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, FALSE, flags, nullptr,
                             nullptr, &startup, &process);
  }
  if (!started) return GetLastError();
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return 0;
}

std::wstring runningProgramFolder() {
  std::wstring path(MAX_PATH, L'\0');
  while (true) {
    const DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (length == 0) return {};
    if (length < path.size()) {
      path.resize(length);
      return parentFolder(path);
    }
    if (path.size() >= 32768) return {};
    path.resize(path.size() * 2);
  }
}

unsigned long startInstaller(const std::wstring& installerFile) {
  const std::wstring folder = runningProgramFolder();
  if (folder.empty()) return GetLastError() != 0 ? GetLastError() : ERROR_PATH_NOT_FOUND;
  return startDetachedProcess(installerFile, installerArguments(folder, installerFile));
}

void endProcessForUpdate() {
  TerminateProcess(GetCurrentProcess(), 0);
  // TerminateProcess on the own process does not return; should it ever, this does not either.
  ExitProcess(0);
}

}  // namespace zelk::win32
