#pragma once

namespace zelk::standin::sys {

// Calls onStop when someone asks this console program to end the Windows
// way: a WM_CLOSE posted to the calling (main) thread or one of its windows,
// as QProcess::terminate() does, or a Ctrl+C, Ctrl+Break or close event on
// its console. Call it on the thread that runs the event loop; onStop may run
// on another thread (console events come on one of their own).
bool watchStopRequests(void (*onStop)());

}  // namespace zelk::standin::sys
