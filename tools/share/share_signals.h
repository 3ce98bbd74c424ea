#pragma once

namespace zelk::share {

// Quits the application's event loop when the program is asked to end: on
// SIGTERM and SIGINT (through a pipe, so the handler does nothing unsafe), on
// Windows on a WM_CLOSE to the main thread or a console event.
void quitOnTermination();

}  // namespace zelk::share
