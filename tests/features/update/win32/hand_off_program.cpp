// Stands in for the program at the moment of an update: hands the installer
// named by its one argument to Windows and ends, as the update does.
#include <windows.h>

#include <shellapi.h>

#include <cstdio>
#include <string>

#include "features/update/win32/installer_hand_off.h"

int main() {
  int count = 0;
  wchar_t** arguments = CommandLineToArgvW(GetCommandLineW(), &count);
  if (arguments == nullptr || count != 2) return 2;
  const std::wstring installer = arguments[1];
  LocalFree(arguments);
  const unsigned long error = zelk::win32::startInstaller(installer);
  if (error != 0) {
    std::printf("start failed: %lu\n", error);
    return 3;
  }
  zelk::win32::endProcessForUpdate();
}
