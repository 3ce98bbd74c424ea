#pragma once

#include <functional>
#include <memory>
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
// in one rename, and the new program is started. This copy ends only once the
// new one says, through the single-instance channel, that it is up; a new
// program that ends first or stays silent for kConfirmLimit is rolled back:
// `current` names the running release again and the failed one is removed.
class LinuxReleaseInstaller final : public UpdatePackageInstaller {
 public:
  static constexpr Millis kConfirmLimit{30'000};
  static constexpr Millis kWatchInterval{250};

  // Starts a program detached with its output to `logFile`; its process id,
  // or 0 when it could not be started.
  using StartProgram =
      std::function<qint64(const QString& program, const QStringList& arguments, const QString& logFile)>;
  // Ends the process (exit code 0) once the new program runs.
  using ExitProgram = std::function<SharedResult<>()>;
  // Whether a started process has ended.
  using ProcessEnded = std::function<bool(qint64 pid)>;

  // `runningExecutable`: the resolved path of this program's executable.
  LinuxReleaseInstaller(QString runningExecutable, StartProgram start, ExitProgram exit,
                        ReleaseArchiveLimits limits = {}, Clock& clock = Clock::system(),
                        ProcessEnded ended = &LinuxReleaseInstaller::processEnded);

  // Refusals known before anything is downloaded or stopped: not the
  // updatable layout, a version that cannot name a release or is installed
  // already, a root or releases folder this user cannot write.
  SharedResult<> preflight(const UpdateInfo& info) override;
  SharedResult<> install(const QString& file, const UpdateInfo& info) override;
  // The new program reports that it is up (forwarded from the single-instance
  // channel); ignored when no hand-off waits for it.
  void confirmStarted();

  // The installation root when `executable` runs from <root>/releases/<v>/
  // and <root>/current points at that release.
  static std::optional<QString> layoutRoot(const QString& executable);
  // A release folder name: only [0-9A-Za-z._+-], not "." or "..".
  static bool isReleaseName(const QString& version);
  // QProcess-based StartProgram.
  static qint64 startDetached(const QString& program, const QStringList& arguments, const QString& logFile);
  // Gone, or ended and not yet collected by whoever reaps it.
  static bool processEnded(qint64 pid);
  // What the user reads when the new program did not take over.
  static QString notStartedText(const QString& runningVersion);

 private:
  QCoro::Task<> installTask(QString file, UpdateInfo info);
  // The checks of preflight(); throws UpdateError. Returns the root.
  QString checkInstallable(const UpdateInfo& info) const;
  QCoro::Task<bool> waitForConfirmation(qint64 pid);

  QString m_executable;
  StartProgram m_start;
  ExitProgram m_exit;
  ReleaseArchiveLimits m_limits;
  Clock& m_clock;
  ProcessEnded m_ended;
  std::optional<SharedResult<>> m_confirmed;
  std::unique_ptr<Timer> m_watch;
};

}  // namespace zelk
