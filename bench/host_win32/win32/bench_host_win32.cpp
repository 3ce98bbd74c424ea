// The built program with a stand-in application: how long it takes from the
// process's creation to the first channel reply, and one call's round trip
// through the host's loop. Prints the goal lines last.
#include <windows.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "bench/goal_line.h"
#include "tests/host/win32/headless_desktop.h"

namespace {

namespace fs = std::filesystem;

fs::path besideThis() {
  wchar_t exe[MAX_PATH] = {};
  GetModuleFileNameW(nullptr, exe, MAX_PATH);
  return fs::path(exe).parent_path();
}

// Runs the program to its end; under Wine without an X server on a desktop of
// its own with the null display driver.
bool runProgram(const fs::path& exe, const std::wstring& arguments, DWORD* milliseconds) {
  const zelk::host::win32::HeadlessDesktop desktop;
  const ULONGLONG start = GetTickCount64();
  HANDLE process = desktop.start(L"\"" + exe.wstring() + L"\" " + arguments);
  if (process == nullptr) return false;
  const bool ended = WaitForSingleObject(process, 120'000) == WAIT_OBJECT_0;
  CloseHandle(process);
  *milliseconds = static_cast<DWORD>(GetTickCount64() - start);
  return ended;
}

}  // namespace

int wmain() {
  const fs::path build = besideThis().parent_path();
  const fs::path folder = fs::temp_directory_path() / ("zelk-bench-" + std::to_string(GetCurrentProcessId()));
  std::error_code ignored;
  fs::remove_all(folder, ignored);
  fs::create_directories(folder / "data");
  fs::copy_file(build / "bin" / "Zelk.exe", folder / "Zelk.exe");
  fs::copy_file(build / "tests" / "host_driver_app.dll", folder / "data" / "app.so");
  const fs::path report = folder / "report.txt";

  DWORD wall = 0;
  const bool ended =
      runProgram(folder / "Zelk.exe", L"\"--report=" + report.wstring() + L"\" --mode=bench", &wall);
  std::map<std::string, double> figures;
  std::ifstream in(report);
  for (std::string line; std::getline(in, line);) {
    const std::size_t blank = line.find(' ');
    if (blank == std::string::npos) continue;
    try {
      figures[line.substr(0, blank)] = std::stod(line.substr(blank + 1));
    } catch (...) {
      // Not a figure (the application's other lines).
    }
  }
  fs::remove_all(folder, ignored);
  if (!ended || figures.count("startup_ms") == 0 || figures.count("roundtrip_us") == 0) {
    std::printf("the program did not report (ended: %s)\n", ended ? "yes" : "no");
    return 1;
  }
  std::printf("program run, start to end: %lu ms\n", static_cast<unsigned long>(wall));
  zelk::bench::goalLine("start-up to the first channel reply", figures["startup_ms"], "ms", "<", 2000);
  zelk::bench::goalLine("channel round trip through the host loop", figures["roundtrip_us"], "us", "<", 500);
  return 0;
}
