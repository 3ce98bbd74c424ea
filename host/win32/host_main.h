#pragma once

namespace zelk::host::win32 {

// The program: one copy per user, the application's identity, the top-level
// window with the application inside, and the message loop until that window
// is destroyed. 0 after a normal end or when another copy runs; 1 when the
// window (and with it the application) could not be created.
int hostMain();

// A console of its own for a program started under a debugger without one;
// false when none could be opened.
bool createDebugConsole();

}  // namespace zelk::host::win32
