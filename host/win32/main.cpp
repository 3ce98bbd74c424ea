#include <windows.h>

#include "host/win32/host_main.h"

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) { return zelk::host::win32::hostMain(); }
