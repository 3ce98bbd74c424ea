#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <QByteArray>
#include <QString>

#include "core/storage/box_file_lock.h"

namespace zelk {

// The whole content of a box file, read-only; the bytes stay valid while
// `owner` lives.
struct BoxFileBytes {
  std::string_view bytes;
  std::shared_ptr<const void> owner;
};

// One open file of a box. Every method throws BoxFileError on failure.
class BoxFile {
 public:
  virtual ~BoxFile() = default;
  virtual std::uint64_t size() = 0;
  virtual QByteArray readAll() = 0;
  // The whole file for one pass over it. The real file maps it rather than
  // copying it: on this kind of machine fresh memory costs more per page than
  // reading the page, and only the live frames are kept afterwards.
  virtual BoxFileBytes readWhole();
  // Reads up to `length` bytes at `offset`; fewer only at the end of the file.
  virtual std::size_t readAt(std::uint64_t offset, char* buffer, std::size_t length) = 0;
  // Writes all of `data` at `offset`, or throws.
  virtual void writeAt(std::uint64_t offset, std::string_view data) = 0;
  virtual void truncate(std::uint64_t length) = 0;
  // Flushes what was written to the disk.
  virtual void sync() = 0;
  // Closing a closed file is no error.
  virtual void close() = 0;
};

// The file system as the box store sees it: the seam through which tests make
// single operations fail.
class BoxFileSystem {
 public:
  enum class OpenMode {
    Keep,   // create when missing, keep the content
    Empty,  // create when missing, empty it
  };

  virtual ~BoxFileSystem() = default;
  // Files the store creates are readable by their owner only (0600).
  virtual std::unique_ptr<BoxFile> open(const QString& path, OpenMode mode) = 0;
  virtual bool exists(const QString& path) = 0;
  // Replaces `to` when it exists.
  virtual void rename(const QString& from, const QString& to) = 0;
  // A missing file is no error.
  virtual void remove(const QString& path) = 0;
  // Creates the folder and its missing parents, each new one 0700; folders that
  // already exist keep their mode.
  virtual void makeFolder(const QString& path) = 0;
  virtual std::unique_ptr<BoxFileLock> lock(const QString& path) = 0;

  static std::shared_ptr<BoxFileSystem> real();
};

}  // namespace zelk
