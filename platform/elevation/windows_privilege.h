#pragma once

#include <chrono>
#include <functional>

#include <QString>

#include <qcoro/qcorotask.h>

#include "platform/elevation/process_launcher.h"
#include "platform/elevation/tun_privilege.h"

namespace zelk {

// Administrator rights for TUN mode and the kill switch, asked of PowerShell;
// the relaunch goes through Start-Process -Verb RunAs.
class WindowsPrivilege final : public TunPrivilege {
 public:
  static constexpr const char* kCancelledMessage =
      "TUN requires administrator permission. The UAC request was cancelled.";
  // The refusal of the UAC prompt in the UI language.
  static QString cancelledMessage();
  static constexpr const char* kRelaunchArguments = "--wait-for-restart --connect-after-elevation";
  // The relaunch script reads the executable's path from here, as data.
  static constexpr const char* kRelaunchPathVariable = "ZELK_RELAUNCH_PATH";

  struct Environment {
    ProcessLauncher* launcher = nullptr;
    // The running executable.
    std::function<QString()> executablePath;
    // Lets the window close, destroys it and ends the process with code 0.
    std::function<QCoro::Task<>()> exitForRelaunch;
    // How long PowerShell may take to tell whether this is an administrator;
    // past it the answer is no.
    std::chrono::milliseconds administratorCheckLimit = std::chrono::seconds(60);
  };

  explicit WindowsPrivilege(Environment environment);

  QCoro::Task<bool> isAdministrator() override;
  // On success the process ends and this never completes.
  QCoro::Task<> restartElevated() override;
  // The elevated program keeps its rights: nothing to give back.
  QCoro::Task<> release() override;
  bool coreHoldsTheRight() const override { return false; }

  // The real environment: QProcess, the application's path, the real process exit.
  static Environment system(ProcessLauncher& launcher, std::function<QCoro::Task<>()> exitForRelaunch);

 private:
  Environment m_env;
};

}  // namespace zelk
