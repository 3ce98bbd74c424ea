#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <QByteArray>
#include <QFile>
#include <QList>
#include <QString>

namespace zelk::test {

// One entry of an archive made by a test.
struct TarEntry {
  enum class Kind { file, dir, symlink, hardlink, charDevice, fifo };
  Kind kind = Kind::file;
  QByteArray path;
  QByteArray content;  // file body, or link target
  int mode = 0644;
  // When set, the header claims this size whatever the body holds.
  la_int64_t claimedSize = -1;
};

// Writes `entries` as a tar archive (gzip-compressed unless `gzip` is false).
inline QByteArray makeTar(const QList<TarEntry>& entries, bool gzip = true) {
  archive* out = archive_write_new();
  archive_write_set_format_pax_restricted(out);
  if (gzip) archive_write_add_filter_gzip(out);
  QByteArray buffer(8 << 20, '\0');
  size_t used = 0;
  archive_write_open_memory(out, buffer.data(), buffer.size(), &used);
  for (const TarEntry& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.path.constData());
    archive_entry_set_perm(entry, e.mode);
    switch (e.kind) {
      case TarEntry::Kind::file:
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_size(entry, e.claimedSize >= 0 ? e.claimedSize : e.content.size());
        break;
      case TarEntry::Kind::dir:
        archive_entry_set_filetype(entry, AE_IFDIR);
        break;
      case TarEntry::Kind::symlink:
        archive_entry_set_filetype(entry, AE_IFLNK);
        archive_entry_set_symlink(entry, e.content.constData());
        break;
      case TarEntry::Kind::hardlink:
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_hardlink(entry, e.content.constData());
        break;
      case TarEntry::Kind::charDevice:
        archive_entry_set_filetype(entry, AE_IFCHR);
        archive_entry_set_rdev(entry, makedev(1, 3));
        break;
      case TarEntry::Kind::fifo:
        archive_entry_set_filetype(entry, AE_IFIFO);
        break;
    }
    archive_write_header(out, entry);
    if (e.kind == TarEntry::Kind::file && !e.content.isEmpty())
      archive_write_data(out, e.content.constData(), e.content.size());
    archive_entry_free(entry);
  }
  archive_write_close(out);
  archive_write_free(out);
  buffer.truncate(static_cast<qsizetype>(used));
  return buffer;
}

inline void writeFileBytes(const QString& path, const QByteArray& data) {
  QFile file(path);
  file.open(QIODevice::WriteOnly | QIODevice::Truncate);
  file.write(data);
}

}  // namespace zelk::test
