#include "features/update/posix/release_archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <optional>

#include <QDir>
#include <QFileInfo>
#include <QStringList>

namespace zelk {

namespace {

struct ArchiveCloser {
  void operator()(archive* a) const { archive_read_free(a); }
};

// The parts of a relative path, refusing what could leave the tree.
std::optional<QStringList> archiveParts(const QString& path) {
  if (path.isEmpty() || path.startsWith(QLatin1Char('/'))) return std::nullopt;
  QStringList parts;
  for (const QString& part : path.split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
    if (part == QLatin1String(".")) continue;
    if (part == QLatin1String("..")) return std::nullopt;
    parts.append(part);
  }
  return parts;
}

// Whether a link placed at `linkParts` (inside the tree) whose target is
// `target` resolves, lexically, inside the tree.
bool linkStaysInside(const QStringList& linkParts, const QString& target) {
  if (target.isEmpty() || target.startsWith(QLatin1Char('/'))) return false;
  QStringList resolved = linkParts.mid(0, linkParts.size() - 1);
  for (const QString& part : target.split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
    if (part == QLatin1String(".")) continue;
    if (part == QLatin1String("..")) {
      if (resolved.isEmpty()) return false;
      resolved.removeLast();
    } else {
      resolved.append(part);
    }
  }
  return true;
}

// Whether the link at `linkParts` below `root` resolves inside `root` as the
// kernel would resolve it in the unpacked tree: every component that is a
// link there is followed (chains included) before a ".." is applied, so a
// link to "." can no longer lift a later ".." out of the tree. Components
// that do not exist are taken as they are written. A chain longer than the
// kernel follows counts as leaving.
bool linkResolvesInside(const QString& root, const QStringList& linkParts) {
  constexpr int kMaxHops = 40;
  QStringList resolved = linkParts.mid(0, linkParts.size() - 1);
  QStringList pending{linkParts.last()};
  int hops = 0;
  while (!pending.isEmpty()) {
    const QString part = pending.takeFirst();
    if (part.isEmpty() || part == QLatin1String(".")) continue;
    if (part == QLatin1String("..")) {
      if (resolved.isEmpty()) return false;
      resolved.removeLast();
      continue;
    }
    const QString path = root + QLatin1Char('/') + (resolved + QStringList{part}).join(QLatin1Char('/'));
    const QByteArray local = QFile::encodeName(path);
    struct stat st {};
    if (::lstat(local.constData(), &st) != 0 || !S_ISLNK(st.st_mode)) {
      resolved.append(part);
      continue;
    }
    if (++hops > kMaxHops) return false;
    char buffer[4096];
    const ssize_t n = ::readlink(local.constData(), buffer, sizeof buffer);
    if (n <= 0 || n >= static_cast<ssize_t>(sizeof buffer)) return false;
    const QString target = QFile::decodeName(QByteArray(buffer, n));
    if (target.startsWith(QLatin1Char('/'))) return false;
    pending = target.split(QLatin1Char('/')) + pending;
  }
  return true;
}

// Makes the folders on the way to `parts` below `root` that the archive did not
// list; false when one on the way is anything but a real folder, since
// nothing may be written through a link.
bool ensureParentFolders(const QString& root, const QStringList& parts) {
  QString path = root;
  for (qsizetype i = 0; i + 1 < parts.size(); ++i) {
    path += QLatin1Char('/') + parts[i];
    const QByteArray local = QFile::encodeName(path);
    struct stat st {};
    if (::lstat(local.constData(), &st) != 0) {
      if (::mkdir(local.constData(), 0755) != 0) return false;
    } else if (!S_ISDIR(st.st_mode)) {
      return false;
    }
  }
  return true;
}

}  // namespace

QString extractReleaseArchive(const QString& archivePath, const QString& destination,
                              const ReleaseArchiveLimits& limits) {
  std::unique_ptr<archive, ArchiveCloser> in(archive_read_new());
  archive_read_support_filter_gzip(in.get());
  archive_read_support_format_tar(in.get());
  if (archive_read_open_filename(in.get(), QFile::encodeName(archivePath).constData(), 1 << 16) != ARCHIVE_OK)
    return QStringLiteral("安装包无法打开：") + QString::fromUtf8(archive_error_string(in.get()));

  const QString root = QDir(destination).absolutePath();
  QString top;
  QList<QStringList> links;
  int entries = 0;
  std::int64_t bytes = 0;
  archive_entry* entry = nullptr;
  while (true) {
    const int next = archive_read_next_header(in.get(), &entry);
    if (next == ARCHIVE_EOF) break;
    if (next != ARCHIVE_OK)
      return QStringLiteral("安装包已损坏：") + QString::fromUtf8(archive_error_string(in.get()));
    if (archive_filter_code(in.get(), 0) != ARCHIVE_FILTER_GZIP)
      return QStringLiteral("安装包不是 gzip 压缩的 tar 文件");
    if (++entries > limits.maxEntries) return QStringLiteral("安装包条目过多");

    const char* rawName = archive_entry_pathname(entry);
    const QString name = QString::fromUtf8(rawName ? rawName : "");
    const std::optional<QStringList> parts = archiveParts(name);
    if (!parts || parts->isEmpty()) return QStringLiteral("安装包含有不安全的路径：") + name;
    if (top.isEmpty()) top = parts->first();
    if (parts->first() != top) return QStringLiteral("安装包必须只有一个顶层目录");
    const QStringList inner = parts->mid(1);
    if (archive_entry_hardlink(entry) != nullptr) return QStringLiteral("安装包含有硬链接：") + name;

    const mode_t type = archive_entry_filetype(entry);
    // setuid, setgid and sticky dropped, and write for the owner alone: a
    // program others may change is theirs to run as this user.
    const mode_t permissions = archive_entry_perm(entry) & 0755;
    if (inner.isEmpty()) {
      if (type != AE_IFDIR) return QStringLiteral("安装包必须只有一个顶层目录");
      continue;
    }
    if (!ensureParentFolders(root, inner)) return QStringLiteral("安装包含有不安全的路径：") + name;
    const QByteArray target = QFile::encodeName(root + QLatin1Char('/') + inner.join(QLatin1Char('/')));

    if (type == AE_IFDIR) {
      struct stat st {};
      if (::lstat(target.constData(), &st) == 0) {
        if (!S_ISDIR(st.st_mode)) return QStringLiteral("安装包含有重复的条目：") + name;
        continue;
      }
      if (::mkdir(target.constData(), permissions | 0700) != 0)
        return QStringLiteral("无法创建目录：") + name;
    } else if (type == AE_IFLNK) {
      const char* rawLink = archive_entry_symlink(entry);
      const QString link = QString::fromUtf8(rawLink ? rawLink : "");
      if (!linkStaysInside(inner, link)) return QStringLiteral("安装包含有指向外部的链接：") + name;
      if (::symlink(QFile::encodeName(link).constData(), target.constData()) != 0)
        return QStringLiteral("无法创建链接：") + name;
      links.append(inner);
    } else if (type == AE_IFREG) {
      const la_int64_t declared = archive_entry_size(entry);
      if (declared < 0 || declared > limits.maxBytes - bytes) return QStringLiteral("安装包过大");
      const int fd = ::open(target.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                            permissions | 0600);
      if (fd < 0) return QStringLiteral("无法写入文件：") + name;
      const void* block = nullptr;
      size_t size = 0;
      la_int64_t offset = 0;
      QString failure;
      while (true) {
        const int read = archive_read_data_block(in.get(), &block, &size, &offset);
        if (read == ARCHIVE_EOF) break;
        if (read != ARCHIVE_OK) {
          failure = QStringLiteral("安装包已损坏：") + QString::fromUtf8(archive_error_string(in.get()));
          break;
        }
        bytes += static_cast<std::int64_t>(size);
        if (bytes > limits.maxBytes) {
          failure = QStringLiteral("安装包过大");
          break;
        }
        if (::pwrite(fd, block, size, offset) != static_cast<ssize_t>(size)) {
          failure = QStringLiteral("无法写入文件：") + name;
          break;
        }
      }
      // A sparse tail leaves the file short of its declared size.
      if (failure.isEmpty() && ::ftruncate(fd, declared) != 0)
        failure = QStringLiteral("无法写入文件：") + name;
      ::fchmod(fd, permissions);
      ::close(fd);
      if (!failure.isEmpty()) return failure;
    } else {
      return QStringLiteral("安装包含有不允许的文件类型：") + name;
    }
  }
  if (entries == 0) return QStringLiteral("安装包是空的");
  // Only the whole tree tells where a link leads: a later entry can turn an
  // earlier link's path into one that leaves.
  for (const QStringList& link : links) {
    if (!linkResolvesInside(root, link))
      return QStringLiteral("安装包含有指向外部的链接：") + top + QLatin1Char('/') +
             link.join(QLatin1Char('/'));
  }
  return {};
}

}  // namespace zelk
