#pragma once

#include <functional>
#include <memory>
#include <stdexcept>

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

// Whether the program may run TUN mode and the kill switch, and what obtains
// that right: each system's own way (WindowsPrivilege, LinuxPrivilege).
class TunPrivilege {
 public:
  virtual ~TunPrivilege() = default;

  virtual QCoro::Task<bool> isAdministrator() = 0;
  // Obtains the right. Where that takes a relaunch, the process ends on
  // success and this never completes; elsewhere it completes with the right.
  virtual QCoro::Task<> restartElevated() = 0;
  // Gives back a right held only while a connection needs it.
  virtual QCoro::Task<> release() = 0;
  // Whether the right is the core's own, held only while a connection needs
  // it (Linux), rather than the program's for its life (Windows).
  virtual bool coreHoldsTheRight() const = 0;
};

// What the composition root hands this system's privilege.
struct TunPrivilegeInputs {
  ProcessLauncher* launcher = nullptr;
  // The proxy core's executable.
  std::function<QString()> corePath;
  // Lets the window close, destroys it and ends the process with code 0.
  std::function<QCoro::Task<>()> exitForRelaunch;
  // The host's guard helper, where it grants the core its right (empty where
  // the host has none).
  std::function<QCoro::Task<>(QString corePath)> grantCore;
  std::function<QCoro::Task<>()> revokeCore;
};

// This system's privilege over the real processes and files (each system's
// file defines it: posix/linux_privilege.cpp, windows_system_privilege.cpp).
std::unique_ptr<TunPrivilege> systemTunPrivilege(TunPrivilegeInputs inputs);

}  // namespace zelk
