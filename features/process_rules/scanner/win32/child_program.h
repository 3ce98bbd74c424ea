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

// The program is ending (endChildPrograms): the run was not started, or its
// program was ended; the message names the program.
class ProgramsEnded : public std::runtime_error {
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
// Throws ProgramsEnded, after ending it, when endChildPrograms is called
// while it runs, and without starting anything once it has been.
std::optional<ProgramOutput> runProgram(const std::wstring& path, const std::vector<std::wstring>& args,
                                        OutputText text = OutputText::ConsoleCodePage,
                                        std::chrono::milliseconds limit = kProgramTimeLimit);

// What a run of the program at `path` wrote, when it started and ended with
// exit code 0; otherwise throws std::runtime_error naming the program, with
// what it wrote to its error output.
ProgramOutput succeeded(const std::optional<ProgramOutput>& run, const std::wstring& path);

// The program ends: every child program running now is ended and its run
// fails, and none starts from now on, so that no thread waits on one and
// the program's end waits for no thread. Safe from any thread.
void endChildPrograms();

std::wstring widen(const std::string& utf8);
std::string narrow(const std::wstring& wide);

}  // namespace zelk::win32
