#pragma once

// What the test stand-in for Windows PowerShell (powershell_stand_in.cpp)
// and the cases that run it agree on. Wine has no PowerShell (its own prints
// nothing, as does its tasklist), so the stand-in takes PowerShell's place
// and tasklist's in the test's prefix, checks the command line it is given
// and answers as Windows PowerShell 5.1 and tasklist would.
//
// It reads its environment, which the program under test passes on:
//   ZELK_STAND_IN_MODE      PowerShell: "" answers; "hang" never ends;
//                           "empty" prints nothing; "fail" writes an error
//                           and exits with 1; "linger" first starts a
//                           program that inherits its output pipes and never
//                           ends, then answers
//   ZELK_STAND_IN_TASKLIST  tasklist: "" answers; "hang" never ends
//   ZELK_STAND_IN_ROOT      the folder below which the programs it names lie
//   ZELK_STAND_IN_LOG       a file that gets one line per start:
//                           "<process id>\t<its own path>\t<what it was asked>"
//   ZELK_STAND_IN_ADMIN     "0": the administrator check answers False
// A copy under another name (ping.exe) is a planted program: it only logs
// and answers as that program would, with a time of 77 ms.

namespace zelk::test::win32 {

inline constexpr wchar_t kModeVariable[] = L"ZELK_STAND_IN_MODE";
inline constexpr wchar_t kTaskListVariable[] = L"ZELK_STAND_IN_TASKLIST";
inline constexpr wchar_t kRootVariable[] = L"ZELK_STAND_IN_ROOT";
inline constexpr wchar_t kLogVariable[] = L"ZELK_STAND_IN_LOG";
inline constexpr wchar_t kAdminVariable[] = L"ZELK_STAND_IN_ADMIN";

// The programs it reports (as running and as Start-menu targets), below the
// root, with the names a user may have: a profile in Cyrillic and one with
// an accented letter (UTF-8).
inline constexpr char kCyrillicFolder[] = "Пользователь";
inline constexpr char kCyrillicProgram[] = "Программа.exe";
inline constexpr char kCyrillicShortcut[] = "Программа";
inline constexpr char kAccentedFolder[] = "José";
inline constexpr char kAccentedProgram[] = "café.exe";
inline constexpr char kAccentedShortcut[] = "Café";
inline constexpr long long kCyrillicProcessId = 4100;
inline constexpr long long kAccentedProcessId = 4200;

// The error text of the "fail" mode (UTF-8).
inline constexpr char kFailureText[] = "Не удалось: échec";

// What the log's third field says.
inline constexpr char kAskedProcesses[] = "processes";
inline constexpr char kAskedShortcuts[] = "shortcuts";
inline constexpr char kAskedIcons[] = "icons";
inline constexpr char kAskedAdministrator[] = "administrator";
inline constexpr char kAskedTaskList[] = "tasklist";
inline constexpr char kAskedPlanted[] = "planted";
inline constexpr char kAskedLingering[] = "lingering";

}  // namespace zelk::test::win32
