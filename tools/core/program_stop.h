#pragma once

namespace zelk::standin::sys {

// How our core program starts and is asked to end, each system's own way
// (posix/program_stop.cpp, windows_program_stop.cpp).

// The platform in the version line, as the real core prints it ("linux amd64").
extern const char* const kVersionPlatform;

// Before the toolkit starts: on POSIX SIGPIPE ignored, SIGINT and SIGTERM
// handed to the event loop, the descriptor limit raised and the plain poll
// dispatcher asked for; on Windows Winsock started. False when that fails.
bool prepareProgram();

// Whether the program runs with a right its caller lacks (a file capability,
// the kernel's secure mode): then nothing the caller's environment names may
// load code into it or steer it. prepareProgram() already dropped the
// toolkit's plugin and library variables; the caller pins the plugin folders
// and ignores the test switches. Never on Windows, where no file carries a
// right.
bool runsWithAGrantedRight();

// Once the application exists: a request to end (a signal; on Windows a
// WM_CLOSE as QProcess::terminate() sends, or a console event) ends the
// program at once, open connections undrained. With `ignoreSigterm` (the
// test switch) a terminate request is refused aloud instead.
void endOnStopRequests(bool ignoreSigterm);

}  // namespace zelk::standin::sys
