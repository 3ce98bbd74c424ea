/*
 * Decides whether the user's copy of the core may be run with its network right, by checking the
 * file itself afresh on each call and caching nothing. Ownership, content, capability and mount
 * are tested in turn, and the first failure answers no. The capability reader and the mount check
 * are passed in as functions, with system versions that ask the kernel. The decoding of capability
 * bytes and of a process status text is kept apart from file access, so it works on plain byte
 * arrays.
 */
#include "core/mihomo/posix/core_capability_copy.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <sys/types.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <cerrno>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "core/mihomo/posix/granted_core.h"
#include "core/storage/app_folders.h"

namespace zelk {

namespace {

// Bit number of CAP_NET_ADMIN; both decoders below build their test from it.
constexpr quint32 kCapNetAdmin = 12;
constexpr quint32 kVfsCapRevisionMask = 0xFF000000;
constexpr quint32 kVfsCapFlagsEffective = 0x000001;
constexpr quint32 kVfsCapRevision1 = 0x01000000;
constexpr quint32 kVfsCapRevision2 = 0x02000000;
constexpr quint32 kVfsCapRevision3 = 0x03000000;

// The caller must make sure that four bytes exist at `offset`. Going through quint8 keeps a byte
// of 0x80 or more from being sign-extended over the others.
quint32 readLittleEndian32(const QByteArray& bytes, int offset) {
  quint32 v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<quint8>(bytes[offset + i]);
  return v;
}

std::optional<QByteArray> fileChecksum(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
  QCryptographicHash hash(QCryptographicHash::Sha256);
  if (!hash.addData(&file)) return std::nullopt;
  return hash.result();
}

// The owner's, not a link, and nobody else may write it.
bool ownersAlone(const QString& path, bool folder, unsigned owner) {
  // lstat describes a link itself rather than its target, so a link fails the type test below.
  struct stat info {};
  if (lstat(QFile::encodeName(path).constData(), &info) != 0) return false;
  if (info.st_uid != owner) return false;
  if (folder ? !S_ISDIR(info.st_mode) : !S_ISREG(info.st_mode)) return false;
  return (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

}  // namespace

CoreCapabilityCopy::CoreCapabilityCopy(QString folder, CapabilityReader readCapability, unsigned owner,
                                       MountCheck mountRefuses)
    : m_folder(std::move(folder)),
      m_readCapability(std::move(readCapability)),
      m_owner(owner),
      m_mountRefuses(std::move(mountRefuses)) {}

QString CoreCapabilityCopy::defaultFolder() {
  return QString::fromStdString(grantedCoreFolder(ZELK_GRANTED_CORE_ROOT, getuid()));
}

CoreCapabilityCopy::MountCheck CoreCapabilityCopy::systemMountCheck() {
  return [](const QString& path) -> QString {
    // O_PATH needs no read permission on the file and is enough for asking about its mount.
    const int fd = open(QFile::encodeName(path).constData(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return QStringLiteral("cannot open ") + path;
    const std::string why = mountRefusesTheRight(fd);
    close(fd);
    return QString::fromStdString(why);
  };
}

QString CoreCapabilityCopy::legacyFolder() {
  return QDir(AppFolders::appSupportPath()).filePath(QStringLiteral("core-privilege"));
}

CoreCapabilityCopy::CapabilityReader CoreCapabilityCopy::systemCapabilityReader() {
  return [](const QString& path) -> std::optional<QByteArray> {
    // The longest form decoded below is 24 bytes; a value over 64 makes getxattr fail and counts
    // as absent.
    QByteArray value(64, '\0');
    const ssize_t n =
        getxattr(QFile::encodeName(path).constData(), "security.capability", value.data(), value.size());
    if (n <= 0) return std::nullopt;
    value.resize(n);
    return value;
  };
}

bool CoreCapabilityCopy::grantsNetAdmin(const QByteArray& capability) {
  if (capability.size() < 4) return false;
  const quint32 magic = readLittleEndian32(capability, 0);
  const quint32 revision = magic & kVfsCapRevisionMask;
  // Sizes are the 4-byte header plus 8 bytes per capability set: one set in revision 1, two in
  // revision 2, and two plus a 4-byte root id in revision 3.
  const int needed = revision == kVfsCapRevision1   ? 12
                     : revision == kVfsCapRevision2 ? 20
                     : revision == kVfsCapRevision3 ? 24
                                                    : -1;
  if (needed < 0 || capability.size() < needed) return false;
  if ((magic & kVfsCapFlagsEffective) == 0) return false;
  // The first permitted word covers capabilities 0 to 31, so bit 12 is in it: bytes 00 10 00 00
  // read as 0x1000, which is 1 << 12.
  const quint32 permitted = readLittleEndian32(capability, 4);
  return (permitted & (1u << kCapNetAdmin)) != 0;
}

std::optional<bool> CoreCapabilityCopy::statusHoldsNetAdmin(const QByteArray& status) {
  for (const QByteArray& line : status.split('\n')) {
    if (!line.startsWith("CapEff:")) continue;
    bool ok = false;
    // The mask is hexadecimal without a prefix: "0000000000001000" shifted right by 12 leaves 1,
    // so the right is held.
    const qulonglong effective = line.mid(7).trimmed().toULongLong(&ok, 16);
    if (!ok) return std::nullopt;
    return ((effective >> kCapNetAdmin) & 1u) != 0;
  }
  return std::nullopt;
}

QString CoreCapabilityCopy::copyPath() const { return QDir(m_folder).filePath(QStringLiteral("mihomo")); }

bool CoreCapabilityCopy::isCurrentFor(const QString& core) const {
  // These cheap checks come before both files are hashed in full.
  if (!ownersAlone(m_folder, true, m_owner) || !ownersAlone(copyPath(), false, m_owner)) return false;
  const auto expected = fileChecksum(core);
  const auto actual = fileChecksum(copyPath());
  // A file that could not be read has no checksum and never counts as equal.
  if (!expected || !actual || *expected != *actual) return false;
  const std::optional<QByteArray> capability = m_readCapability(copyPath());
  if (!capability || !grantsNetAdmin(*capability)) return false;
  // An empty mount check skips this test, whereas the capability reader is called unconditionally
  // and must be set.
  return !m_mountRefuses || m_mountRefuses(copyPath()).isEmpty();
}

bool CoreCapabilityCopy::removeLegacyCopy(const QString& folder) {
  const QString path = QDir(folder).filePath(QStringLiteral("mihomo"));
  // QFile::exists follows links and says no for a dangling one, so the link test is needed to have
  // that removed too.
  if (!QFile::exists(path) && !QFileInfo(path).isSymLink()) return true;
  return QFile::remove(path);
}

}  // namespace zelk
