#include <cstdio>
#include <cstdlib>

#include "tools/core/program_stop.h"
#include "tools/core/socket_sys.h"
#include "tools/core/win32/stop_requests.h"

namespace zelk::standin::sys {

const char* const kVersionPlatform = "windows amd64";

namespace {

// Open connections are not drained: the app waits a few seconds at most.
void stopNow() {
  std::fflush(stdout);
  std::_Exit(0);
}

// The ignore-sigterm switch: the refusal is said aloud, in the words of the
// Linux build, so that a test sees it as it happens.
void refuseStop() {
  std::printf("standin: SIGTERM ignored\n");
  std::fflush(stdout);
}

}  // namespace

bool prepareProgram() { return startNetworking(); }

bool runsWithAGrantedRight() { return false; }

void endOnStopRequests(bool ignoreSigterm) {
  // The app ends the core with QProcess::terminate(): a WM_CLOSE to this thread.
  watchStopRequests(ignoreSigterm ? refuseStop : stopNow);
}

}  // namespace zelk::standin::sys
