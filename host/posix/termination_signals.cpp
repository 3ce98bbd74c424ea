#include "host/posix/termination_signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

namespace zelk::host::posix {

namespace {

int g_pipe[2] = {-1, -1};
volatile sig_atomic_t g_received = 0;

// Only async-signal-safe calls in here.
void onSignal(int signal) {
  if (g_received != 0) _exit(128 + signal);
  g_received = signal;
  const int saved = errno;
  const unsigned char byte = static_cast<unsigned char>(signal);
  [[maybe_unused]] const ssize_t written = write(g_pipe[1], &byte, 1);
  errno = saved;
}

}  // namespace

bool TerminationSignals::install() {
  if (g_pipe[0] >= 0) return true;
  if (pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    g_pipe[0] = g_pipe[1] = -1;
    return false;
  }
  struct sigaction action {};
  action.sa_handler = onSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (const int signal : {SIGTERM, SIGINT, SIGHUP}) sigaction(signal, &action, nullptr);
  return true;
}

int TerminationSignals::readEnd() { return g_pipe[0]; }

int TerminationSignals::take() {
  unsigned char byte = 0;
  if (g_pipe[0] < 0 || read(g_pipe[0], &byte, 1) != 1) return 0;
  return byte;
}

const char* TerminationSignals::describe(int signal) {
  switch (signal) {
    case SIGINT:
      return "interrupted";
    case SIGHUP:
      return "hung up";
    default:
      return "terminated";
  }
}

}  // namespace zelk::host::posix
