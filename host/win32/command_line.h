#pragma once

#include <string>
#include <vector>

namespace zelk::host::win32 {

// At most this many UTF-16 units of one argument are read.
inline constexpr std::size_t kMaxArgumentUnits = 32767;

// The UTF-8 form of a UTF-16 text; the empty text when it is not valid UTF-16
// (an unpaired surrogate), so that the argument keeps its place.
std::string toUtf8(const wchar_t* text);

// The arguments of a command line after the program name, in UTF-8; empty
// when the line cannot be split.
std::vector<std::string> splitCommandLine(const wchar_t* commandLine);
// The same for this process's command line.
std::vector<std::string> readCommandLine();

// A restart that must wait for the running copy to end: an argument exactly
// "--wait-for-restart", in any position.
bool waitsForRestart(const std::vector<std::string>& arguments);

}  // namespace zelk::host::win32
