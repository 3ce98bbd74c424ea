#pragma once

#include <functional>
#include <optional>

#include <QByteArray>
#include <QString>

#include <qcoro/qcorotask.h>

#include "platform/elevation/tun_privilege.h"

namespace zelk {

// The right TUN mode and the kill switch need on Linux: root, or a copy of the
// core that the root helper made for this user (see CoreCapabilityCopy), which
// equals the installed core and carries the network-administration
// capability. Nothing is relaunched: obtaining the right first checks that the
// firewall guard can work at all (nothing is asked when it cannot), then has
// the host's guard helper make the copy. The helper is the guard's own,
// started through pkexec once per program run, so one password serves the
// right and the guard; the window never runs privileged. The right is given
// back when no connection needs it (release) and when the program ends (the
// helper's input closes).
class LinuxPrivilege final : public TunPrivilege {
 public:
  // The refusal in the UI language: polkit's password prompt and root rights.
  static QString cancelledMessage();
  // The core is not installed where root alone may change it.
  static QString coreNotRootOnlyMessage(const QString& core);

  struct Environment {
    // The proxy core's executable.
    std::function<QString()> corePath;
    // The effective user id is root.
    std::function<bool()> isRoot;
    // The file's "security.capability" attribute, absent when it has none.
    std::function<std::optional<QByteArray>(const QString& path)> readCapability;
    // pkexec's absolute path, empty when it is not installed.
    std::function<QString()> pkexecPath;
    // Why the mount that holds a file would not let its right work (nosuid,
    // noexec); empty when it would. Unset: not asked.
    std::function<QString(const QString& path)> mountRefusesTheRight;
    // The folder of the core's granted copy, and whose it must be.
    std::function<QString()> capabilityFolder;
    unsigned capabilityOwner = 0;
    // Has the root helper grant the right to a copy of the core, and take it
    // back; a failure carries its text.
    std::function<QCoro::Task<>(QString corePath)> grantCore;
    std::function<QCoro::Task<>()> revokeCore;
    // Whether root alone may change the core's file and the folders above it:
    // the helper copies no other.
    std::function<bool(const QString& corePath)> coreRootOnly;
    // Why the firewall guard that TUN and the kill switch need cannot work
    // here (nft, pkexec or our helper missing); empty when it can.
    std::function<QString()> guardUnavailable;
  };

  explicit LinuxPrivilege(Environment environment);

  QCoro::Task<bool> isAdministrator() override;
  // Completes once the core has its right.
  QCoro::Task<> restartElevated() override;
  // Gives the core's right back (no password).
  QCoro::Task<> release() override;
  bool coreHoldsTheRight() const override { return true; }

  // Whether a "security.capability" value grants CAP_NET_ADMIN as effective.
  static bool grantsNetAdmin(const QByteArray& capability);

  // The real environment: the effective user, the file's attributes, pkexec,
  // nft and the guard helper where an installation puts them.
  static Environment system(std::function<QString()> corePath);

 private:
  Environment m_env;
};

}  // namespace zelk
