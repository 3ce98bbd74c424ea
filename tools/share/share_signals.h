#pragma once

namespace zelk::share {

// Quits the application's event loop on SIGTERM and SIGINT (through a pipe,
// so the handler does nothing unsafe).
void quitOnTermination();

}  // namespace zelk::share
