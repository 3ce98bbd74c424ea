#pragma once

namespace zelk::share {

// How the sharing programs run and end, each system's own way
// (posix/share_signals_posix.cpp, windows_share_signals.cpp).

// Before the application exists: the system's fastest event loop, epoll's on
// Linux; Windows keeps the toolkit's own.
void useFastestEventLoop();

// Quits the application's event loop when the program is asked to end: on
// SIGTERM and SIGINT (through a pipe, so the handler does nothing unsafe), on
// Windows on a WM_CLOSE to the main thread or a console event.
void quitOnTermination();

}  // namespace zelk::share
