// Handing a downloaded installer to Windows: how the arguments travel, and a
// real hand-off between two programs.
#include <windows.h>

#include <shellapi.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "features/update/win32/installer_hand_off.h"
#include "platform/win32/command_line_argument.h"

namespace {

namespace fs = std::filesystem;
using zelk::win32::quoteCommandLineArgument;

constexpr DWORD kLimitMs = 60'000;

fs::path testFolder() {
  wchar_t exe[MAX_PATH] = {};
  GetModuleFileNameW(nullptr, exe, MAX_PATH);
  return fs::path(exe).parent_path();
}

std::wstring longPath(const fs::path& path) {
  wchar_t buffer[MAX_PATH * 2] = {};
  const DWORD length = GetLongPathNameW(path.wstring().c_str(), buffer, MAX_PATH * 2);
  return length == 0 ? path.wstring() : std::wstring(buffer, length);
}

std::string utf8(const std::wstring& text) {
  if (text.empty()) return {};
  const int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                                       nullptr, nullptr);
  std::string out(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size, nullptr,
                      nullptr);
  return out;
}

std::vector<std::wstring> splitCommandLine(const std::wstring& line) {
  int count = 0;
  wchar_t** parts = CommandLineToArgvW(line.c_str(), &count);
  std::vector<std::wstring> out;
  if (parts == nullptr) return out;
  for (int i = 0; i < count; ++i) out.emplace_back(parts[i]);
  LocalFree(parts);
  return out;
}

struct Handle {
  HANDLE value = nullptr;
  ~Handle() {
    if (value != nullptr && value != INVALID_HANDLE_VALUE) CloseHandle(value);
  }
};

TEST(InstallerHandOff, EveryArgumentReachesTheStartedProgramUnchanged) {
  const std::vector<std::wstring> cases = {
      L"/SILENT",
      L"/DIR=C:\\Program Files\\Zelk",
      L"C:\\Program Files\\Zelk\\",
      L"C:\\Program Files\\Zelk\\\\",
      L"",
      L"say \"hi\"",
      L"a\\\"b",
      L"back\\\\\"slash",
      L"tab\there",
      L"\\\\server\\share\\folder with blank\\",
      L"/LOG=C:\\Users\\Zoë Ann\\AppData\\Roaming\\online.zelk\\Zelk\\updates\\zelk-a1\\install.log",
  };
  std::wstring line = L"C:\\prog.exe";
  for (const std::wstring& argument : cases) line += L" " + quoteCommandLineArgument(argument);
  const std::vector<std::wstring> read = splitCommandLine(line);
  ASSERT_EQ(read.size(), cases.size() + 1) << utf8(line);
  for (std::size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(read[i + 1], cases[i]) << "argument " << i << " of " << utf8(line);
}

TEST(InstallerHandOff, AnInstallerThatCannotBeStartedGivesTheWindowsError) {
  const fs::path missing = fs::temp_directory_path() / "zelk-no-such-installer" / "Zelk-Setup.exe";
  EXPECT_NE(zelk::win32::startInstaller(missing.wstring()), 0UL);
  EXPECT_EQ(zelk::win32::startDetachedProcess(missing.wstring(), {}),
            static_cast<unsigned long>(ERROR_PATH_NOT_FOUND));
}

// The program in "Program Files\Zelk" hands the installer in a download
// folder with a blank to Windows and ends with exit code 0; the installer
// gets exactly the six arguments and none of the program's handles.
TEST(InstallerHandOff, TheInstallerGetsItsSixArgumentsAndNoHandleAndTheProgramEndsWithZero) {
  const std::wstring tag = std::to_wstring(GetCurrentProcessId());
  const fs::path root = fs::temp_directory_path() / (L"zelk-hand-off-" + tag);
  fs::remove_all(root);
  const fs::path programFolder = root / "Program Files" / "Zelk";
  const fs::path installerFolder = root / "updates" / "zelk-a b";
  fs::create_directories(programFolder);
  fs::create_directories(installerFolder);
  fs::copy_file(testFolder() / "update_hand_off_program.exe", programFolder / "Zelk.exe");
  fs::copy_file(testFolder() / "update_installer_stand_in.exe", installerFolder / "Zelk-Setup.exe");

  const std::wstring recordedName = L"Local\\ZelkStandInRecorded-" + tag;
  const std::wstring releaseName = L"Local\\ZelkStandInRelease-" + tag;
  Handle recorded{CreateEventW(nullptr, TRUE, FALSE, recordedName.c_str())};
  Handle release{CreateEventW(nullptr, TRUE, FALSE, releaseName.c_str())};
  ASSERT_NE(recorded.value, nullptr);
  ASSERT_NE(release.value, nullptr);
  SetEnvironmentVariableW(L"ZELK_STAND_IN_RECORDED", recordedName.c_str());
  SetEnvironmentVariableW(L"ZELK_STAND_IN_RELEASE", releaseName.c_str());

  // The program's output is a pipe it inherits; it breaks only when every
  // holder of its writing end has ended or closed it.
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  Handle readEnd, writeEnd;
  ASSERT_TRUE(CreatePipe(&readEnd.value, &writeEnd.value, &inherit, 0));
  SetHandleInformation(readEnd.value, HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdOutput = writeEnd.value;
  startup.hStdError = writeEnd.value;
  const std::wstring installer = (installerFolder / "Zelk-Setup.exe").wstring();
  std::wstring line = quoteCommandLineArgument((programFolder / "Zelk.exe").wstring()) + L" " +
                      quoteCommandLineArgument(installer);
  PROCESS_INFORMATION program{};
  ASSERT_TRUE(CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr, nullptr,
                             &startup, &program));
  Handle programProcess{program.hProcess}, programThread{program.hThread};
  CloseHandle(writeEnd.value);
  writeEnd.value = nullptr;

  ASSERT_EQ(WaitForSingleObject(program.hProcess, kLimitMs), WAIT_OBJECT_0);
  DWORD code = 99;
  GetExitCodeProcess(program.hProcess, &code);
  EXPECT_EQ(code, 0UL);
  ASSERT_EQ(WaitForSingleObject(recorded.value, kLimitMs), WAIT_OBJECT_0) << "the installer did not start";

  // The installer still runs: had it inherited the program's output, the pipe
  // would still have a writer.
  DWORD available = 0;
  EXPECT_FALSE(PeekNamedPipe(readEnd.value, nullptr, 0, nullptr, &available, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BROKEN_PIPE));

  std::ifstream in(installerFolder / "arguments.txt", std::ios::binary);
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  in.close();
  ASSERT_FALSE(lines.empty());
  const DWORD installerPid = static_cast<DWORD>(std::stoul(lines.front().substr(4)));
  lines.erase(lines.begin());
  const std::vector<std::string> expected = {
      "/SILENT",
      "/CLOSEAPPLICATIONS",
      "/NORESTART",
      "/ZELKAUTOUPDATE=1",
      "/DIR=" + utf8(longPath(programFolder)),
      "/LOG=" + utf8(longPath(installerFolder)) + "\\install.log",
  };
  EXPECT_EQ(lines, expected);

  SetEvent(release.value);
  Handle installerProcess{OpenProcess(SYNCHRONIZE, FALSE, installerPid)};
  if (installerProcess.value != nullptr) WaitForSingleObject(installerProcess.value, kLimitMs);
  std::error_code ignored;
  fs::remove_all(root, ignored);
}

}  // namespace
