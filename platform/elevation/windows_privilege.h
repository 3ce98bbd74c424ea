#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <stdexcept>

#include <QByteArray>
#include <QString>

#include <qcoro/qcorotask.h>

#include "platform/elevation/process_launcher.h"

namespace zelk {

// The elevation prompt was refused or the elevated start failed.
class ElevationError : public std::runtime_error {
 public:
  ElevationError(const std::string& message, QString executable)
      : std::runtime_error(message), m_executable(std::move(executable)) {}
  const QString& executable() const { return m_executable; }

 private:
  QString m_executable;
};

// Whether the program may run TUN mode and the kill switch, and the relaunch
// that obtains that right.
//
// Windows: administrator rights, asked of PowerShell; the relaunch goes through
// Start-Process -Verb RunAs.
// Linux: root, or a copy of the core that the root helper made for this user
// (see CoreCapabilityCopy), which equals the installed core and carries the
// network-administration capability. Nothing is relaunched there: obtaining
// the right first checks that the firewall guard can work at all (nothing is
// asked when it cannot), then has the host's guard helper make the copy. The
// helper is the guard's own, started through pkexec once per program run, so
// one password serves the right and the guard; the window never runs
// privileged. The right is given back when no connection needs it (release)
// and when the program ends (the helper's input closes).
class WindowsPrivilege {
 public:
  enum class Platform { Windows, Linux };

  static constexpr const char* kCancelledMessage =
      "TUN requires administrator permission. The UAC request was cancelled.";
  // The refusal in the UI language, in the words of the platform: the UAC
  // prompt on Windows, polkit's password prompt and root rights on Linux.
  static QString cancelledMessage(Platform platform);
  // The core is not installed where root alone may change it (Linux).
  static QString coreNotRootOnlyMessage(const QString& core);
  static constexpr const char* kRelaunchArguments = "--wait-for-restart --connect-after-elevation";
  // The relaunch script reads the executable's path from here, as data.
  static constexpr const char* kRelaunchPathVariable = "ZELK_RELAUNCH_PATH";

  struct Environment {
    ProcessLauncher* launcher = nullptr;
    // The running executable.
    std::function<QString()> executablePath;
    // The proxy core's executable (Linux).
    std::function<QString()> corePath;
    // Lets the window close, destroys it and ends the process with code 0.
    std::function<QCoro::Task<>()> exitForRelaunch;
    // How long PowerShell may take to tell whether this is an administrator
    // (Windows); past it the answer is no.
    std::chrono::milliseconds administratorCheckLimit = std::chrono::seconds(60);
    // The effective user id is root (Linux).
    std::function<bool()> isRoot;
    // The file's "security.capability" attribute, absent when it has none (Linux).
    std::function<std::optional<QByteArray>(const QString& path)> readCapability;
    // pkexec's absolute path, empty when it is not installed (Linux).
    std::function<QString()> pkexecPath;
    // The folder of the core's granted copy, and whose it must be (Linux).
    std::function<QString()> capabilityFolder;
    unsigned capabilityOwner = 0;
    // Has the root helper grant the right to a copy of the core, and take it
    // back; a failure carries its text (Linux).
    std::function<QCoro::Task<>(QString corePath)> grantCore;
    std::function<QCoro::Task<>()> revokeCore;
    // Whether root alone may change the core's file and the folders above it
    // (Linux): the helper copies no other.
    std::function<bool(const QString& corePath)> coreRootOnly;
    // Why the firewall guard that TUN and the kill switch need cannot work
    // here (nft, pkexec or our helper missing); empty when it can (Linux).
    std::function<QString()> guardUnavailable;
  };

  static constexpr Platform kHostPlatform =
#ifdef _WIN32
      Platform::Windows;
#else
      Platform::Linux;
#endif

  explicit WindowsPrivilege(Environment environment, Platform platform = kHostPlatform);

  QCoro::Task<bool> isAdministrator();
  // Windows: on success the process ends and this never completes. Linux:
  // completes once the core has its right.
  QCoro::Task<> restartElevated();
  // Linux: gives the core's right back (no password); nothing elsewhere.
  QCoro::Task<> release();

  // Whether a "security.capability" value grants CAP_NET_ADMIN as effective.
  static bool grantsNetAdmin(const QByteArray& capability);

  // The real environment: QProcess, the application's path, the real process exit.
  static Environment system(ProcessLauncher& launcher, std::function<QString()> corePath,
                            std::function<QCoro::Task<>()> exitForRelaunch);

 private:
  Environment m_env;
  Platform m_platform;
};

}  // namespace zelk
