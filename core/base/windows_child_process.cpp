#include "core/base/child_process.h"

#include <QProcess>

#include "core/base/win32/program_job.h"

namespace zelk {

void endWithThisProgram(QProcess& process) {
  // Into this program's job as soon as it runs: the host's job covers the
  // cores it is told about, this one every core we start (probe cores too).
  QObject::connect(&process, &QProcess::started, &process, [&process] {
    win32::endWithThisProgram(static_cast<std::uint32_t>(process.processId()));
  });
}

}  // namespace zelk
