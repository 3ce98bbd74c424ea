#pragma once

#include <functional>

#include <qcoro/qcorotask.h>

#include "features/update/services/app_updater.h"

namespace zelk {

// The Windows hand-off of an "exe" package: the maker's installer is started
// detached with its arguments for the running program's folder, then the
// process ends with exit code 0.
class WindowsExeInstaller final : public UpdatePackageInstaller {
 public:
  // Starts the installer (its full native path); 0 or the Windows error code.
  using StartInstaller = std::function<unsigned long(const QString& installerFile)>;
  // Ends the process once the installer runs.
  using ExitProgram = std::function<SharedResult<>()>;

  WindowsExeInstaller(StartInstaller start, ExitProgram exit);

  SharedResult<> install(const QString& file, const UpdateInfo& info) override;

 private:
  QCoro::Task<> installTask(QString file);

  StartInstaller m_start;
  ExitProgram m_exit;
};

}  // namespace zelk
