#include "core/mihomo/posix/core_capability_copy.h"

// File capabilities are a Linux right: on Windows administrator rights come
// from the elevated relaunch, and no copy ever carries a right there.
#ifndef _WIN32
#include <sys/stat.h>

#include <sys/types.h>
#include <sys/xattr.h>
#include <unistd.h>
#endif
#include <cerrno>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QSaveFile>

#include "core/storage/app_folders.h"

namespace zelk {

namespace {

constexpr quint32 kCapNetAdmin = 12;
constexpr quint32 kVfsCapRevisionMask = 0xFF000000;
constexpr quint32 kVfsCapFlagsEffective = 0x000001;
constexpr quint32 kVfsCapRevision1 = 0x01000000;
constexpr quint32 kVfsCapRevision2 = 0x02000000;
constexpr quint32 kVfsCapRevision3 = 0x03000000;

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

// Ours, not a link, and nobody else may read, write or enter it.
bool privateToUs(const QString& path, bool folder) {
#ifdef _WIN32
  Q_UNUSED(path);
  Q_UNUSED(folder);
  return false;
#else
  struct stat info {};
  if (lstat(QFile::encodeName(path).constData(), &info) != 0) return false;
  if (info.st_uid != geteuid()) return false;
  if (folder ? !S_ISDIR(info.st_mode) : !S_ISREG(info.st_mode)) return false;
  return (info.st_mode & (S_IRWXG | S_IRWXO)) == 0;
#endif
}

}  // namespace

CoreCapabilityCopy::CoreCapabilityCopy(QString folder, CapabilityReader readCapability)
    : m_folder(std::move(folder)), m_readCapability(std::move(readCapability)) {}

QString CoreCapabilityCopy::defaultFolder() {
  return QDir(AppFolders::appSupportPath()).filePath(QStringLiteral("core-privilege"));
}

CoreCapabilityCopy::CapabilityReader CoreCapabilityCopy::systemCapabilityReader() {
  return [](const QString& path) -> std::optional<QByteArray> {
#ifdef _WIN32
    Q_UNUSED(path);
    return std::nullopt;
#else
    QByteArray value(64, '\0');
    const ssize_t n =
        getxattr(QFile::encodeName(path).constData(), "security.capability", value.data(), value.size());
    if (n <= 0) return std::nullopt;
    value.resize(n);
    return value;
#endif
  };
}

bool CoreCapabilityCopy::grantsNetAdmin(const QByteArray& capability) {
  if (capability.size() < 4) return false;
  const quint32 magic = readLittleEndian32(capability, 0);
  const quint32 revision = magic & kVfsCapRevisionMask;
  const int needed = revision == kVfsCapRevision1   ? 12
                     : revision == kVfsCapRevision2 ? 20
                     : revision == kVfsCapRevision3 ? 24
                                                    : -1;
  if (needed < 0 || capability.size() < needed) return false;
  if ((magic & kVfsCapFlagsEffective) == 0) return false;
  const quint32 permitted = readLittleEndian32(capability, 4);
  return (permitted & (1u << kCapNetAdmin)) != 0;
}

QString CoreCapabilityCopy::copyPath() const { return QDir(m_folder).filePath(QStringLiteral("mihomo")); }

std::optional<QString> CoreCapabilityCopy::refresh(const QString& core) const {
#ifdef _WIN32
  return QStringLiteral("No copy of the core carries a right on Windows: ") + core;
#else
  const QByteArray native = QFile::encodeName(m_folder);
  if (mkdir(native.constData(), 0700) != 0 && errno != EEXIST) {
    return QStringLiteral("Cannot create ") + m_folder;
  }
  // An existing folder must already be private; it is never loosened or reused otherwise.
  if (!privateToUs(m_folder, true)) return m_folder + QStringLiteral(" is not private to this user");
  QFile source(core);
  if (!source.open(QIODevice::ReadOnly)) return QStringLiteral("Cannot read ") + core;
  QSaveFile copy(copyPath());
  if (!copy.open(QIODevice::WriteOnly)) return QStringLiteral("Cannot write ") + copyPath();
  while (!source.atEnd()) {
    const QByteArray chunk = source.read(1 << 20);
    if (chunk.isEmpty() || copy.write(chunk) != chunk.size()) {
      copy.cancelWriting();
      return QStringLiteral("Cannot copy ") + core;
    }
  }
  if (!copy.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner) ||
      !copy.commit()) {
    return QStringLiteral("Cannot write ") + copyPath();
  }
  if (!matches(core)) return QStringLiteral("The copy of the core does not match ") + core;
  return std::nullopt;
#endif
}

bool CoreCapabilityCopy::matches(const QString& core) const {
  if (!privateToUs(m_folder, true) || !privateToUs(copyPath(), false)) return false;
  const auto expected = fileChecksum(core);
  const auto actual = fileChecksum(copyPath());
  return expected && actual && *expected == *actual;
}

bool CoreCapabilityCopy::isCurrentFor(const QString& core) const {
  if (!matches(core)) return false;
  const std::optional<QByteArray> capability = m_readCapability(copyPath());
  return capability && grantsNetAdmin(*capability);
}

bool CoreCapabilityCopy::remove() const {
  const QString path = copyPath();
  if (!QFile::exists(path) && !QFileInfo(path).isSymLink()) return true;
  return QFile::remove(path);
}

}  // namespace zelk
