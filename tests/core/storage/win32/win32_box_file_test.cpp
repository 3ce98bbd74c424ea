#include "core/storage/win32/win32_box_file.h"

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <windows.h>

namespace zelk::win32 {
namespace {

namespace fs = std::filesystem;

// A folder of its own under the temporary folder, removed afterwards.
struct TempFolder {
  fs::path path;
  TempFolder() {
    path = fs::temp_directory_path() / ("zelk-box-file-" + std::to_string(GetCurrentProcessId()));
    fs::remove_all(path);
    fs::create_directories(path);
  }
  ~TempFolder() {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
  std::wstring file(const wchar_t* name) const { return (path / name).wstring(); }
};

std::string readWhole(const BoxFileHandle& file) {
  std::uint64_t size = 0;
  EXPECT_EQ(file.size(size), 0u);
  std::string out(static_cast<std::size_t>(size), '\0');
  std::size_t got = 0;
  EXPECT_EQ(file.readAt(0, out.data(), out.size(), got), 0u);
  out.resize(got);
  return out;
}

std::string readPath(const std::wstring& path) {
  BoxFileHandle file;
  EXPECT_EQ(file.open(path, false), 0u);
  return readWhole(file);
}

// The bytes a text-mode file would change: CR LF, Ctrl-Z and NUL.
const std::string kRawBytes("a\r\nb\x1a\0c\n", 8);

TEST(Win32BoxFile, WritesAndReadsTheExactBytesAtOffsets) {
  TempFolder folder;
  const std::wstring path = folder.file(L"data.box");
  BoxFileHandle file;
  ASSERT_EQ(file.open(path, false), 0u);
  ASSERT_EQ(file.writeAt(0, kRawBytes), 0u);
  ASSERT_EQ(file.writeAt(20, "tail"), 0u);  // past the end: the gap reads as zeros
  ASSERT_EQ(file.writeAt(1, "R"), 0u);      // over what is there, nothing else moves
  std::uint64_t size = 0;
  ASSERT_EQ(file.size(size), 0u);
  EXPECT_EQ(size, 24u);
  std::string expected = kRawBytes + std::string(12, '\0') + "tail";
  expected[1] = 'R';
  EXPECT_EQ(readWhole(file), expected);

  struct Read {
    const char* name;
    std::uint64_t offset;
    std::size_t length;
    std::string bytes;
  };
  const Read reads[] = {
      {"inside", 2, 4, expected.substr(2, 4)},
      {"across the end", 18, 10, expected.substr(18)},
      {"at the end", 24, 4, ""},
      {"past the end", 4096, 4, ""},
  };
  for (const Read& read : reads) {
    SCOPED_TRACE(read.name);
    std::string buffer(read.length, '?');
    std::size_t got = 99;
    ASSERT_EQ(file.readAt(read.offset, buffer.data(), buffer.size(), got), 0u);
    EXPECT_EQ(buffer.substr(0, got), read.bytes);
  }

  ASSERT_EQ(file.truncate(5), 0u);
  ASSERT_EQ(file.sync(), 0u);
  file.close();
  EXPECT_EQ(readPath(path), expected.substr(0, 5));  // a plain opening keeps the content

  BoxFileHandle emptied;
  ASSERT_EQ(emptied.open(path, true), 0u);
  EXPECT_EQ(readWhole(emptied), "");
}

TEST(Win32BoxFile, AClosedHandleAnswersInvalidHandle) {
  TempFolder folder;
  BoxFileHandle file;
  ASSERT_EQ(file.open(folder.file(L"closed.box"), false), 0u);
  file.close();
  file.close();  // twice is no error
  std::uint64_t size = 0;
  char byte = 0;
  std::size_t got = 0;
  EXPECT_EQ(file.size(size), static_cast<ErrorCode>(ERROR_INVALID_HANDLE));
  EXPECT_EQ(file.readAt(0, &byte, 1, got), static_cast<ErrorCode>(ERROR_INVALID_HANDLE));
  EXPECT_EQ(file.writeAt(0, "x"), static_cast<ErrorCode>(ERROR_INVALID_HANDLE));
  EXPECT_EQ(file.sync(), static_cast<ErrorCode>(ERROR_INVALID_HANDLE));
  EXPECT_EQ(errnoOf(ERROR_INVALID_HANDLE), EBADF);  // the store's "handle closed underneath"
}

// The compaction writes a copy, closes its own opening of the box file and
// renames the copy over it, with the box's lock held; an opening of the copy
// that is still alive must not stop it, and the bytes read before stay.
TEST(Win32BoxFile, ReplacesTheBoxFileWhileTheCopyIsStillOpen) {
  TempFolder folder;
  const std::wstring box = folder.file(L"settings.box");
  const std::wstring copy = folder.file(L"settings.boxc");
  BoxFileLockHandle lock;
  ASSERT_EQ(lock.acquire(folder.file(L"settings.lock")), 0u);
  std::string readBefore;
  {
    BoxFileHandle reader;
    ASSERT_EQ(reader.open(box, false), 0u);
    ASSERT_EQ(reader.writeAt(0, "old frames"), 0u);
    readBefore = readWhole(reader);
  }
  BoxFileHandle written;
  ASSERT_EQ(written.open(copy, true), 0u);
  ASSERT_EQ(written.writeAt(0, "new"), 0u);
  ASSERT_EQ(written.sync(), 0u);

  const ErrorCode replaced = replaceFile(copy, box);
  ASSERT_EQ(replaced, 0u) << errorText(replaced);
  EXPECT_FALSE(pathExists(copy));
  EXPECT_EQ(readPath(box), "new");
  EXPECT_EQ(readWhole(written), "new");  // the moved opening goes on with its file
  EXPECT_EQ(readBefore, "old frames");
  EXPECT_EQ(replaceFile(copy, box), static_cast<ErrorCode>(ERROR_FILE_NOT_FOUND));
}

// A program that looks into the user's files (the malware scanner, the
// search indexer, a synchronising client) holds one of them for a moment
// without letting it move or go: the replace tries again after each pause,
// a bounded number of times, then answers the system's refusal.
TEST(Win32BoxFile, AReplaceWaitsOutAFileHeldForAMoment) {
  const struct {
    const char* name;
    const wchar_t* held;
    int releasedAtPause;  // past kReplaceRetries: held throughout
  } rows[] = {
      {"the box file, for two pauses", L"settings.box", 2},
      {"the copy, for one pause", L"settings.boxc", 1},
      {"the box file, longer than every pause", L"settings.box", kReplaceRetries + 1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    TempFolder folder;
    const std::wstring box = folder.file(L"settings.box");
    const std::wstring copy = folder.file(L"settings.boxc");
    for (const auto& [path, bytes] : {std::pair{box, "old"}, std::pair{copy, "new"}}) {
      BoxFileHandle file;
      ASSERT_EQ(file.open(path, true), 0u);
      ASSERT_EQ(file.writeAt(0, bytes), 0u);
    }
    HANDLE holder =
        CreateFileW(folder.file(row.held).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(holder, INVALID_HANDLE_VALUE);
    int pauses = 0;
    const ErrorCode error = replaceFile(copy, box, [&](int retry) {
      EXPECT_EQ(retry, ++pauses);
      if (retry == row.releasedAtPause) {
        CloseHandle(holder);
        holder = INVALID_HANDLE_VALUE;
      }
    });
    const bool released = holder == INVALID_HANDLE_VALUE;
    if (!released) CloseHandle(holder);
    if (released) {
      EXPECT_EQ(error, 0u) << errorText(error);
      EXPECT_EQ(pauses, row.releasedAtPause);
      EXPECT_EQ(readPath(box), "new");
      EXPECT_FALSE(pathExists(copy));
    } else {
      EXPECT_TRUE(error == ERROR_SHARING_VIOLATION || error == ERROR_ACCESS_DENIED) << errorText(error);
      EXPECT_EQ(pauses, kReplaceRetries);
      EXPECT_EQ(readPath(box), "old");
      EXPECT_EQ(readPath(copy), "new");
    }
  }
  // Nothing to wait for when the copy is missing.
  TempFolder folder;
  int pauses = 0;
  EXPECT_EQ(replaceFile(folder.file(L"gone.boxc"), folder.file(L"gone.box"), [&](int) { ++pauses; }),
            static_cast<ErrorCode>(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(pauses, 0);
}

TEST(Win32BoxFile, ALockHeldByAnotherOpeningIsRefusedUntilReleased) {
  TempFolder folder;
  const std::wstring path = folder.file(L"settings.lock");
  {
    BoxFileHandle stale;  // a lock file left behind with content
    ASSERT_EQ(stale.open(path, false), 0u);
    ASSERT_EQ(stale.writeAt(0, "left by a crash"), 0u);
  }
  BoxFileLockHandle first;
  ASSERT_EQ(first.acquire(path), 0u);
  EXPECT_TRUE(first.isHeld());
  EXPECT_EQ(readPath(path), "");  // emptied, and still readable by others

  BoxFileLockHandle second;
  EXPECT_EQ(second.acquire(path), BoxFileLockHandle::kLockHeld);
  EXPECT_FALSE(second.isHeld());

  first.release();
  first.release();  // twice is no error
  EXPECT_EQ(second.acquire(path), 0u);
  EXPECT_EQ(first.acquire(path), BoxFileLockHandle::kLockHeld);
  EXPECT_EQ(removeFile(path), 0u);  // the holder's lock file can go while held
}

TEST(Win32BoxFile, FoldersAndPaths) {
  TempFolder folder;
  const std::wstring deep = (folder.path / "a").wstring() + L"/b/c";  // either slash
  EXPECT_EQ(makeFolder(deep), 0u);
  EXPECT_TRUE(fs::is_directory(folder.path / "a" / "b" / "c"));
  EXPECT_EQ(makeFolder(deep), 0u);  // an existing folder is no error

  const std::wstring file = folder.file(L"a\\file");
  BoxFileHandle handle;
  ASSERT_EQ(handle.open(file, false), 0u);
  handle.close();
  EXPECT_TRUE(pathExists(file));
  EXPECT_EQ(makeFolder(file), static_cast<ErrorCode>(ERROR_DIRECTORY));
  EXPECT_EQ(makeFolder(file + L"\\below"), static_cast<ErrorCode>(ERROR_DIRECTORY));
  EXPECT_EQ(errnoOf(ERROR_DIRECTORY), ENOTDIR);

  EXPECT_EQ(removeFile(file), 0u);
  EXPECT_FALSE(pathExists(file));
  EXPECT_EQ(removeFile(file), 0u);                   // missing
  EXPECT_EQ(removeFile(file + L"\\gone\\too"), 0u);  // missing folder on the path
}

TEST(Win32BoxFile, ErrorsReadAsTheSystemsText) {
  BoxFileHandle file;
  const ErrorCode error = file.open(L"Q:\\no\\such\\folder\\x.box", false);
  EXPECT_NE(error, 0u);
  const std::string text = errorText(error);
  EXPECT_FALSE(text.empty());
  EXPECT_NE(text.back(), '\n');
  EXPECT_EQ(errnoOf(ERROR_HANDLE_DISK_FULL), ENOSPC);
}

// ---- the format written on Linux ----

std::uint32_t crc32(std::string_view bytes) {
  std::uint32_t crc = 0xFFFFFFFFu;
  for (const char c : bytes) {
    crc ^= static_cast<unsigned char>(c);
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

std::uint32_t u32le(std::string_view bytes, std::size_t at) {
  std::uint32_t value = 0;
  for (int i = 3; i >= 0; --i)
    value = (value << 8) | static_cast<unsigned char>(bytes[at + static_cast<std::size_t>(i)]);
  return value;
}

std::wstring besideTheProgram(const wchar_t* name) {
  wchar_t program[MAX_PATH] = {};
  GetModuleFileNameW(nullptr, program, MAX_PATH);
  return (fs::path(program).parent_path() / name).wstring();
}

// A box file as the Linux store wrote it (tests/core/storage/data, read by the
// store's own test there): every frame is whole by its length and checksum
// when read here, and the same frames written here at their offsets give the
// same file.
TEST(Win32BoxFile, ABoxFileWrittenOnLinuxReadsFrameByFrameAndWritesBackTheSame) {
  const std::string written = readPath(besideTheProgram(L"written_on_linux.box"));
  ASSERT_FALSE(written.empty());
  std::vector<std::pair<std::size_t, std::uint32_t>> frames;  // offset, length
  std::size_t pos = 0;
  while (pos + 8 <= written.size()) {
    const std::uint32_t length = u32le(written, pos);
    ASSERT_GE(length, 8u);
    ASSERT_LE(pos + length, written.size());
    const std::string_view frame(written.data() + pos, length);
    EXPECT_EQ(crc32(frame.substr(0, length - 4)), u32le(frame, length - 4)) << "frame at " << pos;
    frames.emplace_back(pos, length);
    pos += length;
  }
  EXPECT_EQ(pos, written.size());
  EXPECT_EQ(frames.size(), 6u);
  EXPECT_NE(written.find(std::string("line\r\nend\x1a\0tail", 15)), std::string::npos);

  TempFolder folder;
  const std::wstring path = folder.file(L"copy.box");
  BoxFileHandle file;
  ASSERT_EQ(file.open(path, true), 0u);
  for (auto it = frames.rbegin(); it != frames.rend(); ++it) {  // last first: each lands at its offset
    ASSERT_EQ(file.writeAt(it->first, std::string_view(written).substr(it->first, it->second)), 0u);
  }
  ASSERT_EQ(file.sync(), 0u);
  file.close();
  EXPECT_EQ(readPath(path), written);
}

}  // namespace
}  // namespace zelk::win32
