#pragma once

#include <functional>
#include <optional>

#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include "features/update/posix/release_archive.h"
#include "features/update/services/app_updater.h"

namespace zelk {

// The Linux hand-off of a "tar.gz" package. An updatable installation keeps
// each release in <root>/releases/<version>/ and the symlink <root>/current to
// the running one; whatever starts the program names <root>/current/Zelk. The
// new release is unpacked beside the running one, `current` is switched to it
// in one rename, and the new program is started to take over.
class LinuxReleaseInstaller final : public UpdatePackageInstaller {
 public:
  // Starts a program detached with its output to `logFile`; false when it
  // could not be started.
  using StartProgram =
      std::function<bool(const QString& program, const QStringList& arguments, const QString& logFile)>;
  // Ends the process (exit code 0) once the new program runs.
  using ExitProgram = std::function<SharedResult<>()>;

  // `runningExecutable`: the resolved path of this program's executable.
  LinuxReleaseInstaller(QString runningExecutable, StartProgram start, ExitProgram exit,
                        ReleaseArchiveLimits limits = {});

  SharedResult<> install(const QString& file, const UpdateInfo& info) override;

  // The installation root when `executable` runs from <root>/releases/<v>/
  // and <root>/current points at that release.
  static std::optional<QString> layoutRoot(const QString& executable);
  // A release folder name: only [0-9A-Za-z._+-], not "." or "..".
  static bool isReleaseName(const QString& version);
  // QProcess-based StartProgram.
  static bool startDetached(const QString& program, const QStringList& arguments, const QString& logFile);

 private:
  QCoro::Task<> installTask(QString file, UpdateInfo info);

  QString m_executable;
  StartProgram m_start;
  ExitProgram m_exit;
  ReleaseArchiveLimits m_limits;
};

}  // namespace zelk
