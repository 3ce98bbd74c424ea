#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace zelk::win32 {

// Every call answers the system's error code: 0 on success, else what
// GetLastError gave. The box store's adapter turns codes into its own errors.
using ErrorCode = unsigned long;

// The system's description of an error code, in UTF-8, without the line end.
std::string errorText(ErrorCode error);
// The errno value closest to an error code, for callers that sort failures
// the POSIX way (a handle that stopped being valid is EBADF, a full disk ENOSPC).
int errnoOf(ErrorCode error);

// One open file of a box, read and written at explicit offsets, never
// through a file pointer, and never translated: the bytes on disk are the
// bytes a box on any other system reads.
//
// Every opening shares reading, writing and deleting: the store renames its
// compaction copy over the box file while openings of the copy may still be
// alive, and on Windows a file moves only when each of its openings allows it.
// The box file itself must be closed first unless the system renames with
// POSIX semantics (Windows 10 on NTFS); the store closes it.
class BoxFileHandle {
 public:
  BoxFileHandle() = default;
  ~BoxFileHandle();
  BoxFileHandle(BoxFileHandle&& other) noexcept;
  BoxFileHandle& operator=(BoxFileHandle&& other) noexcept;
  BoxFileHandle(const BoxFileHandle&) = delete;
  BoxFileHandle& operator=(const BoxFileHandle&) = delete;

  // Creates the file when missing; `empty` cuts an existing one to nothing.
  ErrorCode open(const std::wstring& path, bool empty);
  bool isOpen() const { return m_handle != nullptr; }

  ErrorCode size(std::uint64_t& out) const;
  // Reads up to `length` bytes at `offset` into `got`; fewer only at the end.
  ErrorCode readAt(std::uint64_t offset, char* buffer, std::size_t length, std::size_t& got) const;
  // Writes all of `data` at `offset`.
  ErrorCode writeAt(std::uint64_t offset, std::string_view data) const;
  ErrorCode truncate(std::uint64_t length) const;
  // Flushes the file's data and its size to the disk.
  ErrorCode sync() const;
  // Closing a closed handle is no error.
  void close();

 private:
  void* m_handle = nullptr;
};

// An exclusive lock over the whole of a lock file, refused at once (never
// waited for) while any other opening holds it, in this process or another.
// The system ends it with the handle, so a crashed holder leaves nothing
// locked behind.
class BoxFileLockHandle {
 public:
  BoxFileLockHandle() = default;
  ~BoxFileLockHandle();
  BoxFileLockHandle(const BoxFileLockHandle&) = delete;
  BoxFileLockHandle& operator=(const BoxFileLockHandle&) = delete;

  // Creates the file when missing, locks it and empties it. Answers
  // kLockHeld when another opening holds the lock.
  ErrorCode acquire(const std::wstring& path);
  bool isHeld() const { return m_handle != nullptr; }
  // Releases the lock and closes the file; releasing twice is no error.
  void release();

  static constexpr ErrorCode kLockHeld = 33;  // ERROR_LOCK_VIOLATION

 private:
  void* m_handle = nullptr;
};

// Waits before try number `retry` (1 for the first retry) of a replace that
// another program blocked.
using ReplacePause = std::function<void(int retry)>;
// The real wait: a short while, longer with each retry.
void pauseBeforeReplaceRetry(int retry);
inline constexpr int kReplaceRetries = 8;

// Replaces `to` by `from` in one step, through to the disk before it answers.
// With POSIX semantics where the system has them (openings of `to` keep the
// old file), else the plain replace, which fails while `to` is open.
// Programs that look into the user's files (the malware scanner, the search
// indexer, a synchronising client) hold either file for a moment without
// letting it move; such a refusal is tried again up to kReplaceRetries times,
// with `pause` before each, and then answered as it is.
ErrorCode replaceFile(const std::wstring& from, const std::wstring& to,
                      const ReplacePause& pause = pauseBeforeReplaceRetry);
// A missing file (or folder on its path) is no error.
ErrorCode removeFile(const std::wstring& path);
bool pathExists(const std::wstring& path);
// Creates the folder and its missing parents; a folder that exists is no
// error, a file in its place is ERROR_DIRECTORY. Separators are either slash.
ErrorCode makeFolder(const std::wstring& path);

}  // namespace zelk::win32
