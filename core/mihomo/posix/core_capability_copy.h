#pragma once

#include <functional>
#include <optional>

#include <QByteArray>
#include <QString>

namespace zelk {

// The proxy core's network-administration right on Linux, given to a copy of
// the core that only this user can run: the core in the installation stays a
// plain file, so no other local user ever starts a privileged program of ours.
// The copy lives in a folder of the user's own (0700); a copy that no longer
// matches the installed core byte for byte counts as absent and is replaced by
// the next grant. Writing to the copy clears the right (the kernel drops file
// capabilities on a write), so even its owner cannot turn it into another
// privileged program without a new grant.
class CoreCapabilityCopy {
 public:
  // The file's "security.capability" value; absent when it has none.
  using CapabilityReader = std::function<std::optional<QByteArray>(const QString& path)>;

  explicit CoreCapabilityCopy(QString folder, CapabilityReader readCapability = systemCapabilityReader());

  // "core-privilege" in the application-support folder.
  static QString defaultFolder();
  static CapabilityReader systemCapabilityReader();
  // Whether a "security.capability" value grants CAP_NET_ADMIN as effective.
  static bool grantsNetAdmin(const QByteArray& capability);

  const QString& folder() const { return m_folder; }
  QString copyPath() const;

  // Puts a fresh copy of `core` in place (folder and file 0700, ours), ready
  // for the grant; the reason when it cannot.
  std::optional<QString> refresh(const QString& core) const;
  // The copy is ours alone, equals `core` and carries the right.
  bool isCurrentFor(const QString& core) const;
  // The copy is ours alone and equals `core` (the right aside).
  bool matches(const QString& core) const;
  // Removes the copy, and the right with it; true when none remains.
  bool remove() const;

 private:
  QString m_folder;
  CapabilityReader m_readCapability;
};

}  // namespace zelk
