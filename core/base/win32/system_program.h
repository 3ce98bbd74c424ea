#pragma once

#include <string>

namespace zelk::win32 {

// A program that comes with Windows, by its full path: the system folder
// (GetSystemDirectoryW) joined with `relative`, such as
// "WindowsPowerShell\\v1.0\\powershell.exe". Never a bare name: Windows looks
// a bare name up in this program's folder and the current folder first, where
// a program of that name could have been planted. Throws std::runtime_error
// when the system folder is unknown.
std::wstring systemProgram(const std::wstring& relative);

// Where Windows PowerShell lives below the system folder.
inline constexpr wchar_t kPowerShellProgram[] = L"WindowsPowerShell\\v1.0\\powershell.exe";

}  // namespace zelk::win32
