#pragma once

#include <memory>

#include <QString>

namespace zelk {

// An exclusive lock on a box's lock file that keeps any other process (and any
// other opening in this one) out until it is released. Advisory flock(2) on
// Linux, a byte-range lock over the whole file on Windows: either belongs to
// the open file, so it ends with the process however the process ends, and a
// lock file left behind by a crash can be locked again.
class BoxFileLock {
 public:
  // Creates or empties the file (0600) and locks it without waiting. Throws
  // BoxLockedError when someone else holds the lock, BoxFileError on other failures.
  static std::unique_ptr<BoxFileLock> acquire(const QString& path);

  ~BoxFileLock();
  BoxFileLock(const BoxFileLock&) = delete;
  BoxFileLock& operator=(const BoxFileLock&) = delete;

  // Releases the lock and closes the file; releasing twice is no error.
  void release();

 private:
  // The platform's open, locked file.
  struct Held;
  explicit BoxFileLock(std::unique_ptr<Held> held);
  std::unique_ptr<Held> m_held;
};

}  // namespace zelk
