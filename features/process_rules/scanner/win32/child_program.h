#pragma once

// The scanner's child programs (PowerShell, tasklist): started without a
// shell, each with only its own pipe ends, and never waited for beyond a
// time limit. Plain C++ over the Windows API.

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace zelk::win32 {

struct ProgramOutput {
  unsigned long exitCode = 0;
  std::string out;  // UTF-8
  std::string err;  // UTF-8
};

// How a program writes its redirected output.
enum class OutputText {
  // PowerShell, once the command asks for it (kUtf8OutputLine).
  Utf8,
  // Console programs such as tasklist: the code page of the console Windows
  // gives them, the OEM one.
  ConsoleCodePage,
};

// The program did not end within its limit and was ended; the message names
// the program and the limit.
class ProgramTimedOut : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// How long one run of PowerShell or tasklist may take.
inline constexpr std::chrono::milliseconds kProgramTimeLimit{60'000};

// Windows PowerShell writes redirected output in the console's OEM code page
// unless a command first asks for UTF-8 (without a byte order mark) like this.
inline constexpr wchar_t kUtf8OutputLine[] =
    L"[Console]::OutputEncoding = [System.Text.UTF8Encoding]::new($false)\n";

// Runs the program at `path` to its end and collects both outputs; none when
// it cannot be started. The child inherits its two pipe ends and nothing
// else, and the output is complete once the child has ended, whoever else
// still holds a pipe end (a program started with inheritance meanwhile, or a
// child of the child). Throws ProgramTimedOut, after ending it, when the
// program has not ended within `limit`.
std::optional<ProgramOutput> runProgram(const std::wstring& path, const std::vector<std::wstring>& args,
                                        OutputText text = OutputText::ConsoleCodePage,
                                        std::chrono::milliseconds limit = kProgramTimeLimit);

std::wstring widen(const std::string& utf8);
std::string narrow(const std::wstring& wide);

}  // namespace zelk::win32
