#include "tests/support/win32/powershell_stand_in_session.h"

#include <windows.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "core/base/win32/system_program.h"
#include "tests/support/win32/powershell_stand_in.h"

namespace zelk::test::win32 {

namespace {

std::wstring wide(const std::string& utf8) {
  if (utf8.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

std::string utf8(const std::wstring& text) {
  if (text.empty()) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                                    nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr,
                      nullptr);
  return out;
}

std::string fileBytes(const std::wstring& path) {
  std::ifstream file(path.c_str(), std::ios::binary);
  std::stringstream bytes;
  bytes << file.rdbuf();
  return bytes.str();
}

// Held while one process compares and replaces the installed copies. Cases
// of several test programs install at once, and a rename onto a file that
// another is reading at that moment fails (a read does not share deletion).
class InstallLock {
 public:
  InstallLock() : m_mutex(CreateMutexW(nullptr, FALSE, L"Local\\zelk-test-powershell-stand-in")) {
    // An owner that died without releasing it leaves it abandoned: ours then.
    if (m_mutex == nullptr || WaitForSingleObject(m_mutex, 60000) == WAIT_TIMEOUT)
      throw std::runtime_error("cannot take the PowerShell stand-in's install lock");
  }
  ~InstallLock() {
    ReleaseMutex(m_mutex);
    CloseHandle(m_mutex);
  }
  InstallLock(const InstallLock&) = delete;
  InstallLock& operator=(const InstallLock&) = delete;

 private:
  HANDLE m_mutex;
};

// Writes a copy beside the target and renames it into place; an identical one
// stays (it may be running).
void install(const std::wstring& target) {
  const std::string wanted = fileBytes(PowerShellStandIn::program());
  if (wanted.empty()) throw std::runtime_error("the PowerShell stand-in was not built beside the test");
  const InstallLock lock;
  if (fileBytes(target) == wanted) return;
  const std::wstring staged = target + L"." + std::to_wstring(GetCurrentProcessId()) + L".new";
  if (CopyFileW(PowerShellStandIn::program().c_str(), staged.c_str(), FALSE) &&
      MoveFileExW(staged.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING))
    return;
  const DWORD error = GetLastError();
  DeleteFileW(staged.c_str());
  // A running program cannot be replaced: one of another build runs there
  // (another tree's cases in this prefix).
  throw std::runtime_error("cannot install the PowerShell stand-in (" + std::to_string(error) + ")");
}

void removeTree(const std::wstring& folder) {
  WIN32_FIND_DATAW found{};
  HANDLE search = FindFirstFileW((folder + L"\\*").c_str(), &found);
  if (search != INVALID_HANDLE_VALUE) {
    do {
      const std::wstring name = found.cFileName;
      if (name == L"." || name == L"..") continue;
      const std::wstring path = folder + L"\\" + name;
      if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
        removeTree(path);
      } else {
        DeleteFileW(path.c_str());
      }
    } while (FindNextFileW(search, &found));
    FindClose(search);
  }
  RemoveDirectoryW(folder.c_str());
}

}  // namespace

std::wstring PowerShellStandIn::program() {
  wchar_t self[MAX_PATH] = {};
  const DWORD length = GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::wstring folder(self, length);
  folder.erase(folder.find_last_of(L'\\'));
  return folder + L"\\powershell_stand_in.exe";
}

namespace {

// The process of that start while it still runs, else none: a process id
// that ended may have been given to another program since.
HANDLE openRunning(const PowerShellStandIn::Start& start, DWORD access) {
  HANDLE process =
      OpenProcess(access | SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, start.processId);
  if (process == nullptr) return nullptr;
  wchar_t image[MAX_PATH] = {};
  DWORD length = MAX_PATH;
  if (WaitForSingleObject(process, 0) == WAIT_OBJECT_0 ||
      !QueryFullProcessImageNameW(process, 0, image, &length) ||
      lstrcmpiW(image, wide(start.path).c_str()) != 0) {
    CloseHandle(process);
    return nullptr;
  }
  return process;
}

}  // namespace

bool PowerShellStandIn::hasEnded(const Start& start) {
  HANDLE process = openRunning(start, 0);
  if (process == nullptr) return true;
  CloseHandle(process);
  return false;
}

PowerShellStandIn::PowerShellStandIn() {
  install(zelk::win32::systemProgram(zelk::win32::kPowerShellProgram));
  install(zelk::win32::systemProgram(L"tasklist.exe"));
  // Wine runs its own tasklist for a program of that name in the system
  // folder unless its settings say to load the file there. They are the
  // prefix's (the process that starts a program decides, from settings it
  // read at its own start, except for these, which it reads each time).
  const wchar_t native[] = L"native";
  RegSetKeyValueW(HKEY_CURRENT_USER, L"Software\\Wine\\DllOverrides", L"tasklist.exe", REG_SZ, native,
                  sizeof native);
  wchar_t temp[MAX_PATH + 1] = {};
  const DWORD length = GetTempPathW(MAX_PATH + 1, temp);
  m_folder = std::wstring(temp, length) + L"zelk-stand-in-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
             std::to_wstring(GetTickCount64());
  CreateDirectoryW(m_folder.c_str(), nullptr);
  // The programs it names exist: any executable file serves.
  for (const auto& [folder, name] :
       {std::pair{kCyrillicFolder, kCyrillicProgram}, std::pair{kAccentedFolder, kAccentedProgram}}) {
    const std::wstring where = m_folder + L"\\" + wide(folder);
    CreateDirectoryW(where.c_str(), nullptr);
    CopyFileW(program().c_str(), (where + L"\\" + wide(name)).c_str(), FALSE);
  }
  m_log = m_folder + L"\\stand-in.log";
  // The icon cache in a folder of the case's own, named outside ASCII too.
  wchar_t local[MAX_PATH] = {};
  const DWORD localLength = GetEnvironmentVariableW(L"LOCALAPPDATA", local, MAX_PATH);
  if (localLength > 0 && localLength < MAX_PATH) m_localAppData = std::wstring(local, localLength);
  const std::wstring ownLocal = m_folder + L"\\" + wide("Локальные данные");
  CreateDirectoryW(ownLocal.c_str(), nullptr);
  SetEnvironmentVariableW(L"LOCALAPPDATA", ownLocal.c_str());
  SetEnvironmentVariableW(kRootVariable, m_folder.c_str());
  SetEnvironmentVariableW(kLogVariable, m_log.c_str());
  for (const wchar_t* name : {kModeVariable, kTaskListVariable, kAdminVariable})
    SetEnvironmentVariableW(name, nullptr);
}

PowerShellStandIn::~PowerShellStandIn() {
  endStarted();
  removePlanted();
  SetEnvironmentVariableW(L"LOCALAPPDATA", m_localAppData ? m_localAppData->c_str() : nullptr);
  for (const wchar_t* name : {kRootVariable, kLogVariable, kModeVariable, kTaskListVariable, kAdminVariable})
    SetEnvironmentVariableW(name, nullptr);
  removeTree(m_folder);
}

void PowerShellStandIn::setMode(const std::wstring& mode) {
  SetEnvironmentVariableW(kModeVariable, mode.empty() ? nullptr : mode.c_str());
}

void PowerShellStandIn::setTaskListMode(const std::wstring& mode) {
  SetEnvironmentVariableW(kTaskListVariable, mode.empty() ? nullptr : mode.c_str());
}

void PowerShellStandIn::setAdministrator(bool administrator) {
  SetEnvironmentVariableW(kAdminVariable, administrator ? nullptr : L"0");
}

std::string PowerShellStandIn::cyrillicPath() const {
  return folder() + "\\" + kCyrillicFolder + "\\" + kCyrillicProgram;
}

std::string PowerShellStandIn::accentedPath() const {
  return folder() + "\\" + kAccentedFolder + "\\" + kAccentedProgram;
}

std::string PowerShellStandIn::folder() const { return utf8(m_folder); }

std::vector<PowerShellStandIn::Start> PowerShellStandIn::starts() const {
  std::vector<Start> starts;
  std::istringstream lines(fileBytes(m_log));
  std::string line;
  while (std::getline(lines, line)) {
    const std::size_t first = line.find('\t');
    const std::size_t second = line.find('\t', first + 1);
    if (first == std::string::npos || second == std::string::npos) continue;
    starts.push_back({std::stoul(line.substr(0, first)), line.substr(first + 1, second - first - 1),
                      line.substr(second + 1)});
  }
  return starts;
}

bool PowerShellStandIn::waitForStart(const std::string& asked, unsigned long limitMs) const {
  const ULONGLONG end = GetTickCount64() + limitMs;
  for (;;) {
    for (const Start& start : starts())
      if (start.asked == asked) return true;
    if (GetTickCount64() >= end) return false;
    // Another process's progress: there is no event of ours to wait on.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

void PowerShellStandIn::plant(const std::wstring& folder, const std::wstring& name) {
  const std::wstring path = folder + L"\\" + name;
  if (!CopyFileW(program().c_str(), path.c_str(), FALSE))
    throw std::runtime_error("cannot plant " + utf8(path) + " (" + std::to_string(GetLastError()) + ")");
  m_planted.push_back(path);
}

void PowerShellStandIn::removePlanted() {
  for (const std::wstring& planted : m_planted) DeleteFileW(planted.c_str());
  m_planted.clear();
}

void PowerShellStandIn::endStarted() const {
  for (const Start& start : starts()) {
    HANDLE process = openRunning(start, PROCESS_TERMINATE);
    if (process == nullptr) continue;
    TerminateProcess(process, 1);
    WaitForSingleObject(process, 5000);
    CloseHandle(process);
  }
}

}  // namespace zelk::test::win32
