#include "core/base/child_process.h"

#include <QProcess>

#ifdef Q_OS_LINUX
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>
#endif
#ifdef Q_OS_WIN
#include "core/base/win32/program_job.h"
#endif

namespace zelk {

void endWithThisProgram(QProcess& process) {
#ifdef Q_OS_LINUX
  // Runs in the child between fork and exec.
  const pid_t parent = getpid();
  process.setChildProcessModifier([parent]() {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127);  // the program ended before the signal was asked for
  });
#elif defined(Q_OS_WIN)
  // Into this program's job as soon as it runs: the host's job covers the
  // cores it is told about, this one every core we start (probe cores too).
  QObject::connect(&process, &QProcess::started, &process, [&process] {
    win32::endWithThisProgram(static_cast<std::uint32_t>(process.processId()));
  });
#else
  (void)process;
#endif
}

}  // namespace zelk
