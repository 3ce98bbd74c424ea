#pragma once

#include <functional>
#include <optional>

#include <QByteArray>
#include <QString>

namespace zelk {

// The proxy core's network-administration right on Linux, as the program
// finds it: a copy of the installed core that the root helper makes for this
// user while TUN or the kill switch needs it, and removes when the connection
// ends or the program goes (core/mihomo/posix/granted_core.h). The core in the
// installation stays a plain file. A copy counts only while root alone may
// change it and it equals the installed core byte for byte.
class CoreCapabilityCopy {
 public:
  // The file's "security.capability" value; absent when it has none.
  using CapabilityReader = std::function<std::optional<QByteArray>(const QString& path)>;
  // Why the mount that holds the file would not let its right work (nosuid,
  // noexec); empty when it would.
  using MountCheck = std::function<QString(const QString& path)>;

  // `owner`: whose folder and copy count (root; a test's own files use its user).
  explicit CoreCapabilityCopy(QString folder, CapabilityReader readCapability = systemCapabilityReader(),
                              unsigned owner = 0, MountCheck mountRefuses = systemMountCheck());

  // The helper's folder for this user.
  static QString defaultFolder();
  static CapabilityReader systemCapabilityReader();
  static MountCheck systemMountCheck();
  // Whether a "security.capability" value grants CAP_NET_ADMIN as effective.
  static bool grantsNetAdmin(const QByteArray& capability);
  // Whether a /proc/<pid>/status text gives the process CAP_NET_ADMIN as
  // effective; empty when it has no readable "CapEff" line.
  static std::optional<bool> statusHoldsNetAdmin(const QByteArray& status);

  const QString& folder() const { return m_folder; }
  QString copyPath() const;

  // The copy is the owner's alone to change, equals `core`, carries the right
  // and lies where the kernel honours it (a copy on a nosuid /run does not).
  bool isCurrentFor(const QString& core) const;

  // Where earlier versions kept a copy of the user's own, whose right never
  // expired: "core-privilege" in the application-support folder.
  static QString legacyFolder();
  // Removes that copy, and its right with it; true when none remains.
  static bool removeLegacyCopy(const QString& folder = legacyFolder());

 private:
  QString m_folder;
  CapabilityReader m_readCapability;
  unsigned m_owner;
  MountCheck m_mountRefuses;
};

}  // namespace zelk
