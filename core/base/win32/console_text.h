#pragma once

#include <string>

namespace zelk::win32 {

// Bytes a program wrote in the Windows code page `codePage`, as UTF-16; a
// sequence the code page does not hold becomes U+FFFD.
std::wstring fromCodePage(const std::string& bytes, unsigned codePage);

// What a console program that comes with Windows (ping, tasklist) wrote to a
// pipe. Windows gives such a program the OEM code page, not the ANSI one:
// on a Russian system 866 against 1251, on a Western one 437/850 against
// 1252, so its localized text reads right only in the OEM one.
std::wstring fromConsoleCodePage(const std::string& bytes);

}  // namespace zelk::win32
