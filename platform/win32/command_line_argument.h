#pragma once

#include <string>

namespace zelk::win32 {

// One argument written so that CommandLineToArgvW (and the C runtime of the
// started program) reads it back unchanged: quoted when it is empty or holds
// a blank or a quote; backslashes doubled only where they precede a quote,
// the closing one included ("C:\Program Files\" stays one argument).
inline std::wstring quoteCommandLineArgument(const std::wstring& argument) {
  if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring::npos) return argument;
  std::wstring out = L"\"";
  std::size_t backslashes = 0;
  for (wchar_t c : argument) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    out.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, L'\\');
  out += L'"';
  return out;
}

}  // namespace zelk::win32
