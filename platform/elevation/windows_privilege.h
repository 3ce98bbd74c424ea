#pragma once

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
// Linux: root, or a private copy of the core (see CoreCapabilityCopy) that
// equals the installed core and carries the network-administration capability.
// The relaunch first checks that the firewall guard can work at all (nothing is
// asked when it cannot), makes the copy, asks through pkexec to grant the copy
// that capability and restarts the program as the same user, so its window
// never runs privileged.
class WindowsPrivilege {
 public:
  enum class Platform { Windows, Linux };

  static constexpr const char* kCancelledMessage =
      "TUN requires administrator permission. The UAC request was cancelled.";
  // The refusal in the UI language, in the words of the platform: the UAC
  // prompt on Windows, polkit's password prompt and root rights on Linux.
  static QString cancelledMessage(Platform platform);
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
    // The effective user id is root (Linux).
    std::function<bool()> isRoot;
    // The file's "security.capability" attribute, absent when it has none (Linux).
    std::function<std::optional<QByteArray>(const QString& path)> readCapability;
    // setcap's absolute path (Linux).
    std::function<QString()> setcapPath;
    // pkexec's absolute path, empty when it is not installed (Linux).
    std::function<QString()> pkexecPath;
    // The folder of the core's private copy (Linux).
    std::function<QString()> capabilityFolder;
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
  // On success the process ends and this never completes.
  QCoro::Task<> restartElevated();
  // Linux: whether a granted copy of the core exists, and its removal (the
  // capability goes with the file; no password is needed). True when none remains.
  bool hasGrantedCopy() const;
  bool removeGrantedCopy() const;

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
