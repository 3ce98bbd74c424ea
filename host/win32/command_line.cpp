#include "host/win32/command_line.h"

#include <shellapi.h>
#include <windows.h>

#include <algorithm>
#include <cwchar>

namespace zelk::host::win32 {

std::string toUtf8(const wchar_t* text) {
  if (text == nullptr) return {};
  const int length = static_cast<int>(wcsnlen(text, kMaxArgumentUnits));
  if (length == 0) return {};
  const int size =
      WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text, length, nullptr, 0, nullptr, nullptr);
  if (size <= 0) return {};
  std::string result(static_cast<std::size_t>(size), '\0');
  if (WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text, length, result.data(), size, nullptr,
                          nullptr) != size) {
    return {};
  }
  return result;
}

std::vector<std::string> splitCommandLine(const wchar_t* commandLine) {
  int count = 0;
  LPWSTR* parts = CommandLineToArgvW(commandLine, &count);
  if (parts == nullptr) return {};
  std::vector<std::string> arguments;
  for (int i = 1; i < count; ++i) arguments.push_back(toUtf8(parts[i]));
  LocalFree(parts);
  return arguments;
}

std::vector<std::string> readCommandLine() { return splitCommandLine(GetCommandLineW()); }

bool waitsForRestart(const std::vector<std::string>& arguments) {
  return std::find(arguments.begin(), arguments.end(), "--wait-for-restart") != arguments.end();
}

}  // namespace zelk::host::win32
