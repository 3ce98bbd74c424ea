#include "core/base/child_process.h"

#include <QProcess>

#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

namespace zelk {

void endWithThisProgram(QProcess& process) {
  // Runs in the child between fork and exec.
  const pid_t parent = getpid();
  process.setChildProcessModifier([parent]() {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127);  // the program ended before the signal was asked for
  });
}

}  // namespace zelk
