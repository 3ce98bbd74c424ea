/*
 * Puts a layer over the real box file system that makes chosen writes and renames fail, and gives
 * tests short helpers to open boxes, build frames and read raw bytes back. Each file opened
 * through the layer refers back to it, so a counter or switch set in mid-test acts on boxes that
 * are already open, and syncs and renames of different files land in one ordered log. Results of
 * the store go through awaitResult, which calls settle before it takes the value or lets the
 * stored failure throw.
 */
#pragma once

#include <deque>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <QDir>
#include <QFile>
#include <QString>

#include <gtest/gtest.h>

#include "core/storage/box_error.h"
#include "core/storage/box_file.h"
#include "core/storage/box_frame.h"
#include "core/storage/box_store.h"
#include "tests/support/task_runner.h"
#include "tests/support/test_env.h"

namespace zelk {
// GoogleTest finds this by argument-dependent lookup, so it has to sit in the value's own
// namespace; a failed comparison then prints JSON.
inline void PrintTo(const BoxValue& value, std::ostream* os) { *os << value.toJson().dump(); }
}  // namespace zelk

namespace zelk::test {

// The real file system with failures on demand, and a log of the operations
// whose order matters.
class FaultyFileSystem final : public BoxFileSystem {
 public:
  // Takes precedence over writePlan: while this is above zero no entry of the plan is used up.
  int failingWrites = 0;         // the next N writes to a ".box" file fail
  // Used from the front, and writes succeed once it is empty: {false, true} lets one write through
  // and fails the next.
  std::deque<bool> writePlan;    // else, per write to a ".box" file: fail it?
  bool partialWrites = true;     // a failing write lands half its bytes first
  int failingRenames = 0;        // the next N renames fail
  bool handleClosed = false;     // writes and flushes of a ".box" file find its handle closed underneath
  int boxWrites = 0;             // writes that reached a ".box" file
  bool readWholeAsReal = false;  // opening reads as the real file does, else copies the file
  std::vector<QString> log;      // "sync <file>", "rename <from> <to>"

  // The file returned keeps a reference to this object, which must therefore outlive it.
  std::unique_ptr<BoxFile> open(const QString& path, OpenMode mode) override {
    return std::make_unique<File>(*this, m_real->open(path, mode), path);
  }
  bool exists(const QString& path) override { return m_real->exists(path); }
  void rename(const QString& from, const QString& to) override {
    // Logged ahead of the failure check, so a rename that is made to fail still shows in the log.
    log.push_back(QStringLiteral("rename ") + name(from) + QStringLiteral(" ") + name(to));
    if (failingRenames > 0) {
      --failingRenames;
      throw BoxFileError(QStringLiteral("rename"), from, EIO);
    }
    m_real->rename(from, to);
  }
  void remove(const QString& path) override { m_real->remove(path); }
  void makeFolder(const QString& path) override { m_real->makeFolder(path); }
  std::unique_ptr<BoxFileLock> lock(const QString& path) override { return m_real->lock(path); }

  // Each call uses up one pending failure or one plan entry, so it must run once per write and no
  // more.
  bool shouldFail() {
    if (failingWrites > 0) {
      --failingWrites;
      return true;
    }
    if (writePlan.empty()) return false;
    const bool fail = writePlan.front();
    writePlan.pop_front();
    return fail;
  }

  // Without a slash lastIndexOf gives -1, and mid(0) returns the whole string.
  static QString name(const QString& path) { return path.mid(path.lastIndexOf(QLatin1Char('/')) + 1); }

 private:
  class File final : public BoxFile {
   public:
    File(FaultyFileSystem& fs, std::unique_ptr<BoxFile> real, QString path)
        : m_fs(fs), m_real(std::move(real)), m_path(std::move(path)) {}
    std::uint64_t size() override { return m_real->size(); }
    QByteArray readAll() override { return m_real->readAll(); }
    BoxFileBytes readWhole() override {
      // Naming the base class runs its default version instead of calling this override again.
      return m_fs.readWholeAsReal ? m_real->readWhole() : BoxFile::readWhole();
    }
    std::size_t readAt(std::uint64_t offset, char* buffer, std::size_t length) override {
      return m_real->readAt(offset, buffer, length);
    }
    void writeAt(std::uint64_t offset, std::string_view data) override {
      if (m_path.endsWith(QStringLiteral(".box"))) {
        if (m_fs.handleClosed) throw BoxHandleClosedError(m_path);
        // Counts writes that are then made to fail, but not those refused for a closed handle.
        ++m_fs.boxWrites;
      }
      // The suffix test comes first so that writes to other files, ".boxc" among them, use up no
      // planned failure.
      if (m_path.endsWith(QStringLiteral(".box")) && m_fs.shouldFail()) {
        // Leaves a torn write behind: of 9 bytes the first 4 land before the error is thrown.
        if (m_fs.partialWrites) m_real->writeAt(offset, data.substr(0, data.size() / 2));
        throw BoxFileError(QStringLiteral("write"), m_path, ENOSPC);
      }
      m_real->writeAt(offset, data);
    }
    void truncate(std::uint64_t length) override { m_real->truncate(length); }
    void sync() override {
      // Thrown before the log entry, so a refused sync leaves no trace in the log.
      if (m_fs.handleClosed && m_path.endsWith(QStringLiteral(".box"))) throw BoxHandleClosedError(m_path);
      m_fs.log.push_back(QStringLiteral("sync ") + name(m_path));
      m_real->sync();
    }
    void close() override { m_real->close(); }

   private:
    FaultyFileSystem& m_fs;
    std::unique_ptr<BoxFile> m_real;
    QString m_path;
  };

  std::shared_ptr<BoxFileSystem> m_real = BoxFileSystem::real();
};

inline QString boxFolder() { return sandboxRoot() + QStringLiteral("/home/Documents"); }
inline QString boxPath(const char* file) {
  return boxFolder() + QStringLiteral("/") + QString::fromLatin1(file);
}
// Points the store at the sandbox's Documents folder.
inline void useBoxFolder(BoxStore& store) {
  QDir().mkpath(boxFolder());
  store.setFolder(boxFolder());
}

inline std::string readBytes(const QString& path) {
  QFile file(path);
  // A file that cannot be opened reads as empty, the same as one with no bytes.
  if (!file.open(QIODevice::ReadOnly)) return {};
  return file.readAll().toStdString();
}

inline void writeBytes(const QString& path, const std::string& bytes) {
  QFile file(path);
  // A failed ASSERT returns from this helper alone; the calling test records the failure and runs
  // on.
  ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
  file.write(bytes.data(), static_cast<qint64>(bytes.size()));
}

inline std::string frame(const BoxKey& key, const std::optional<BoxValue>& value) {
  std::string out;
  BoxFrame::append(out, key, value ? &*value : nullptr);
  return out;
}

template <typename T>
T awaitResult(const SharedResult<T>& result) {
  if (!settle(result)) throw std::runtime_error("result did not complete");
  if constexpr (std::is_void_v<T>) {
    result.get();
  } else {
    return result.get();
  }
}

inline std::shared_ptr<Box> openBox(BoxStore& store, const QString& name) {
  return awaitResult(store.open(name));
}

}  // namespace zelk::test
