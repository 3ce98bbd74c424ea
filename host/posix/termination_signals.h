#pragma once

namespace zelk::host::posix {

// SIGTERM, SIGINT and SIGHUP end the program through its ordered shut-down:
// the handler only writes the signal's number into a pipe that the event
// loop reads. A second signal, while the first is being handled, ends the
// process at once with 128 + its number (the user insisted).
class TerminationSignals {
 public:
  // Installs the handlers; false when the pipe cannot be made (the default
  // actions then stay).
  static bool install();
  // The pipe's read end, to watch with the event loop; -1 before install().
  static int readEnd();
  // The next signal's number from the pipe, or 0 when none is waiting.
  static int take();
  // How the program was ended, for its log: "terminated", "interrupted" or
  // "hung up".
  static const char* describe(int signal);
};

}  // namespace zelk::host::posix
