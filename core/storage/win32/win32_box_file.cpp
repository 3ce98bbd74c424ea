#include "core/storage/win32/win32_box_file.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include <windows.h>

namespace zelk::win32 {

namespace {

// ReadFile and WriteFile take a 32-bit length; larger transfers go in pieces.
constexpr std::size_t kMaxTransfer = std::size_t{1} << 30;

// Every opening lets the others read, write and rename or delete the file.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// FILE_INFO_BY_HANDLE_CLASS's FileRenameInfoEx (Windows 10 1709), which the
// headers declare only for later targets.
constexpr auto kFileRenameInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);

HANDLE handleOf(void* handle) { return static_cast<HANDLE>(handle); }

OVERLAPPED at(std::uint64_t offset) {
  OVERLAPPED overlapped{};
  overlapped.Offset = static_cast<DWORD>(offset & 0xFFFFFFFFu);
  overlapped.OffsetHigh = static_cast<DWORD>(offset >> 32);
  return overlapped;
}

void* openShared(const std::wstring& path, DWORD disposition, ErrorCode& error) {
  // No security attributes: the handle is not inherited by child processes.
  HANDLE handle = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, kShareAll, nullptr, disposition,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    error = GetLastError();
    return nullptr;
  }
  error = 0;
  return handle;
}

ErrorCode setLength(HANDLE handle, std::uint64_t length) {
  FILE_END_OF_FILE_INFO info{};
  info.EndOfFile.QuadPart = static_cast<LONGLONG>(length);
  if (!SetFileInformationByHandle(handle, FileEndOfFileInfo, &info, sizeof info)) return GetLastError();
  return 0;
}

std::wstring withBackslashes(std::wstring path) {
  std::replace(path.begin(), path.end(), L'/', L'\\');
  return path;
}

}  // namespace

std::string errorText(ErrorCode error) {
  wchar_t* text = nullptr;
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
      error, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::wstring wide = length > 0 && text ? std::wstring(text, length) : std::wstring();
  if (text) LocalFree(text);
  while (!wide.empty() && (wide.back() == L'\r' || wide.back() == L'\n' || wide.back() == L' '))
    wide.pop_back();
  if (wide.empty()) return "error " + std::to_string(error);
  const int bytes = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0,
                                        nullptr, nullptr);
  std::string out(static_cast<std::size_t>(std::max(bytes, 0)), '\0');
  if (bytes > 0)
    WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out.data(), bytes, nullptr,
                        nullptr);
  return out;
}

int errnoOf(ErrorCode error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
      return EACCES;
    case ERROR_INVALID_HANDLE:
      return EBADF;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return ENOSPC;
    case ERROR_ALREADY_EXISTS:
    case ERROR_FILE_EXISTS:
      return EEXIST;
    case ERROR_DIRECTORY:
      return ENOTDIR;
    case ERROR_LOCK_VIOLATION:
      return EWOULDBLOCK;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return ENOMEM;
    case ERROR_WRITE_PROTECT:
      return EROFS;
    case ERROR_FILENAME_EXCED_RANGE:
      return ENAMETOOLONG;
    default:
      return EIO;
  }
}

// ---- BoxFileHandle ----

BoxFileHandle::~BoxFileHandle() { close(); }

BoxFileHandle::BoxFileHandle(BoxFileHandle&& other) noexcept
    : m_handle(std::exchange(other.m_handle, nullptr)) {}

BoxFileHandle& BoxFileHandle::operator=(BoxFileHandle&& other) noexcept {
  if (this != &other) {
    close();
    m_handle = std::exchange(other.m_handle, nullptr);
  }
  return *this;
}

ErrorCode BoxFileHandle::open(const std::wstring& path, bool empty) {
  close();
  ErrorCode error = 0;
  m_handle = openShared(withBackslashes(path), empty ? CREATE_ALWAYS : OPEN_ALWAYS, error);
  return error;
}

ErrorCode BoxFileHandle::size(std::uint64_t& out) const {
  LARGE_INTEGER size{};
  if (!m_handle) return ERROR_INVALID_HANDLE;
  if (!GetFileSizeEx(handleOf(m_handle), &size)) return GetLastError();
  out = static_cast<std::uint64_t>(size.QuadPart);
  return 0;
}

ErrorCode BoxFileHandle::readAt(std::uint64_t offset, char* buffer, std::size_t length,
                                std::size_t& got) const {
  got = 0;
  if (!m_handle) return ERROR_INVALID_HANDLE;
  while (got < length) {
    OVERLAPPED where = at(offset + got);
    const auto piece = static_cast<DWORD>(std::min(length - got, kMaxTransfer));
    DWORD n = 0;
    if (!ReadFile(handleOf(m_handle), buffer + got, piece, &n, &where)) {
      const DWORD error = GetLastError();
      // A read that starts at or past the end says so with this code.
      if (error == ERROR_HANDLE_EOF) break;
      return error;
    }
    if (n == 0) break;
    got += n;
  }
  return 0;
}

ErrorCode BoxFileHandle::writeAt(std::uint64_t offset, std::string_view data) const {
  if (!m_handle) return ERROR_INVALID_HANDLE;
  std::size_t done = 0;
  while (done < data.size()) {
    OVERLAPPED where = at(offset + done);
    const auto piece = static_cast<DWORD>(std::min(data.size() - done, kMaxTransfer));
    DWORD n = 0;
    if (!WriteFile(handleOf(m_handle), data.data() + done, piece, &n, &where)) return GetLastError();
    if (n == 0) return ERROR_WRITE_FAULT;
    done += n;
  }
  return 0;
}

ErrorCode BoxFileHandle::truncate(std::uint64_t length) const {
  if (!m_handle) return ERROR_INVALID_HANDLE;
  return setLength(handleOf(m_handle), length);
}

ErrorCode BoxFileHandle::sync() const {
  if (!m_handle) return ERROR_INVALID_HANDLE;
  if (!FlushFileBuffers(handleOf(m_handle))) return GetLastError();
  return 0;
}

void BoxFileHandle::close() {
  if (m_handle) CloseHandle(handleOf(m_handle));
  m_handle = nullptr;
}

// ---- BoxFileLockHandle ----

BoxFileLockHandle::~BoxFileLockHandle() { release(); }

ErrorCode BoxFileLockHandle::acquire(const std::wstring& path) {
  release();
  ErrorCode error = 0;
  HANDLE handle = openShared(withBackslashes(path), OPEN_ALWAYS, error);
  if (!handle) return error;
  // The whole range, also past the end, so that the emptying below and any
  // later length stay inside it.
  OVERLAPPED whole = at(0);
  if (!LockFileEx(handle, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD, MAXDWORD,
                  &whole)) {
    error = GetLastError();
    CloseHandle(handle);
    return error == ERROR_LOCK_VIOLATION || error == ERROR_IO_PENDING ? kLockHeld : error;
  }
  // Emptied only once held: cutting a file another opening has locked fails.
  error = setLength(handle, 0);
  if (error != 0) {
    OVERLAPPED unlock = at(0);
    UnlockFileEx(handle, 0, MAXDWORD, MAXDWORD, &unlock);
    CloseHandle(handle);
    return error;
  }
  m_handle = handle;
  return 0;
}

void BoxFileLockHandle::release() {
  if (!m_handle) return;
  OVERLAPPED whole = at(0);
  UnlockFileEx(handleOf(m_handle), 0, MAXDWORD, MAXDWORD, &whole);
  CloseHandle(handleOf(m_handle));
  m_handle = nullptr;
}

// ---- paths ----

namespace {

ErrorCode replaceOnce(const std::wstring& source, const std::wstring& target) {
  // Windows 10 replaces a file that others still hold open when asked for
  // POSIX semantics; the openings keep reading the old file, as on Linux.
  HANDLE handle = CreateFileW(source.c_str(), GENERIC_WRITE | DELETE | SYNCHRONIZE, kShareAll, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return GetLastError();
  std::vector<unsigned char> buffer(sizeof(FILE_RENAME_INFO) + target.size() * sizeof(wchar_t));
  auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
  // The flags share their place with the older ReplaceIfExists byte, which
  // this SDK's headers alone declare for the targeted version.
  const DWORD flags = FILE_RENAME_FLAG_REPLACE_IF_EXISTS | FILE_RENAME_FLAG_POSIX_SEMANTICS;
  std::memcpy(buffer.data(), &flags, sizeof flags);
  info->RootDirectory = nullptr;
  info->FileNameLength = static_cast<DWORD>(target.size() * sizeof(wchar_t));
  std::copy(target.begin(), target.end(), info->FileName);
  if (SetFileInformationByHandle(handle, kFileRenameInfoEx, info, static_cast<DWORD>(buffer.size()))) {
    const ErrorCode error = FlushFileBuffers(handle) ? 0 : GetLastError();
    CloseHandle(handle);
    return error;
  }
  CloseHandle(handle);
  // Older systems and other file systems know only the plain replace, which
  // fails while the target is open.
  if (!MoveFileExW(source.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    return GetLastError();
  return 0;
}

}  // namespace

void pauseBeforeReplaceRetry(int retry) { Sleep(static_cast<DWORD>(std::min(8 << retry, 500))); }

ErrorCode replaceFile(const std::wstring& from, const std::wstring& to, const ReplacePause& pause) {
  const std::wstring source = withBackslashes(from);
  const std::wstring target = withBackslashes(to);
  ErrorCode error = replaceOnce(source, target);
  for (int retry = 1; retry <= kReplaceRetries; ++retry) {
    // A file held open without delete sharing refuses the move with one of
    // these two; anything else will not pass by itself.
    if (error != ERROR_SHARING_VIOLATION && error != ERROR_ACCESS_DENIED) break;
    pause(retry);
    error = replaceOnce(source, target);
  }
  return error;
}

ErrorCode removeFile(const std::wstring& path) {
  if (DeleteFileW(withBackslashes(path).c_str())) return 0;
  const DWORD error = GetLastError();
  return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? 0 : error;
}

bool pathExists(const std::wstring& path) {
  return GetFileAttributesW(withBackslashes(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

ErrorCode makeFolder(const std::wstring& path) {
  const std::wstring native = withBackslashes(path);
  if (native.empty()) return 0;
  const DWORD attributes = GetFileAttributesW(native.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES)
    return (attributes & FILE_ATTRIBUTE_DIRECTORY) ? 0 : static_cast<ErrorCode>(ERROR_DIRECTORY);
  const std::size_t slash = native.find_last_of(L'\\');
  // Stops at a drive ("C:") or the share of a network path, which exist or not
  // on their own.
  if (slash != std::wstring::npos && slash > 0) {
    const std::wstring parent = native.substr(0, slash);
    if (!parent.empty() && parent.back() != L':' && parent.find_first_not_of(L'\\') != std::wstring::npos) {
      const ErrorCode error = makeFolder(parent);
      if (error != 0) return error;
    }
  }
  if (CreateDirectoryW(native.c_str(), nullptr)) return 0;
  const DWORD error = GetLastError();
  if (error == ERROR_ALREADY_EXISTS) {
    const DWORD now = GetFileAttributesW(native.c_str());
    if (now != INVALID_FILE_ATTRIBUTES && (now & FILE_ATTRIBUTE_DIRECTORY)) return 0;
    return ERROR_DIRECTORY;
  }
  return error;
}

}  // namespace zelk::win32
