#include "core/mihomo/posix/granted_core.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace zelk {

namespace {

constexpr const char* kCopyName = "mihomo";
// Written under this name and renamed into place whole: a copy without its
// right, or only half written, is never found under the name that runs.
constexpr const char* kPartialName = ".mihomo.partial";
constexpr std::size_t kChunk = 1 << 16;

// "security.capability", revision 2: CAP_NET_ADMIN (12) permitted and
// effective, nothing inheritable; the value setcap writes for
// "cap_net_admin=+ep".
constexpr unsigned char kNetAdminCapability[20] = {0x01, 0x00, 0x00, 0x02, 0x00, 0x10, 0x00,
                                                   0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                                   0x00, 0x00, 0x00, 0x00, 0x00, 0x00};

constexpr const char* kCapabilityAttribute = "security.capability";
constexpr const char* kAccessListAttribute = "system.posix_acl_access";

// A POSIX access list in the kernel's attribute form (little-endian): owner
// rwx, the user by id r-x, the owning group and others nothing, the mask r-x.
// The mode bits then read 0750, the group's being the mask.
std::string userAccessList(unsigned uid) {
  std::string value;
  const auto put16 = [&value](std::uint16_t v) {
    value += char(v & 0xFF);
    value += char(v >> 8);
  };
  const auto put32 = [&value](std::uint32_t v) {
    for (int shift = 0; shift < 32; shift += 8) value += char((v >> shift) & 0xFF);
  };
  constexpr std::uint32_t kVersion = 2;
  constexpr std::uint32_t kNoId = 0xFFFFFFFF;
  enum : std::uint16_t { userObj = 0x01, user = 0x02, groupObj = 0x04, mask = 0x10, other = 0x20 };
  put32(kVersion);
  // Entries in the order the kernel requires: by tag, then by id.
  const struct {
    std::uint16_t tag;
    std::uint16_t permissions;
    std::uint32_t id;
  } entries[] = {
      {userObj, 07, kNoId}, {user, 05, uid}, {groupObj, 0, kNoId}, {mask, 05, kNoId}, {other, 0, kNoId}};
  for (const auto& entry : entries) {
    put16(entry.tag);
    put16(entry.permissions);
    put32(entry.id);
  }
  return value;
}

// Root's, group root, and the user alone let in by the access list.
std::string giveToUser(int fd, unsigned uid, const std::string& path) {
  if (fchown(fd, 0, 0) != 0 || fchmod(fd, 0750) != 0) return "cannot set the owner of " + path;
  const std::string list = userAccessList(uid);
  if (fsetxattr(fd, kAccessListAttribute, list.data(), list.size(), 0) == 0) return {};
  if (errno == EOPNOTSUPP)
    return "the filesystem of " + path + " keeps no access lists (ACL), which the copy needs";
  return "cannot let the user in to " + path + ": " + std::strerror(errno);
}

bool rootOnly(const struct stat& info) {
  return info.st_uid == 0 && (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// Every folder from `folder` up to "/" is root's alone and no link.
bool rootOnlyFolders(std::string folder) {
  for (;;) {
    struct stat info {};
    if (lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || !rootOnly(info)) return false;
    if (folder == "/") return true;
    const std::size_t slash = folder.rfind('/');
    folder = slash == 0 ? "/" : folder.substr(0, slash);
  }
}

// Absolute, without links, ".", ".." or doubled slashes: the path names the
// file the checks below look at and nothing else.
bool plainAbsolute(const std::string& path) {
  if (path.empty() || path.front() != '/') return false;
  char resolved[PATH_MAX];
  return realpath(path.c_str(), resolved) != nullptr && path == resolved;
}

std::string parentOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == 0 ? "/" : path.substr(0, slash);
}

class Fd {
 public:
  explicit Fd(int fd = -1) : m_fd(fd) {}
  ~Fd() {
    if (m_fd >= 0) close(m_fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return m_fd; }
  bool valid() const { return m_fd >= 0; }
  void reset(int fd) {
    if (m_fd >= 0) close(m_fd);
    m_fd = fd;
  }

 private:
  int m_fd;
};

bool writeAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= std::size_t(n);
  }
  return true;
}

ssize_t readSome(int fd, char* data, std::size_t size) {
  for (;;) {
    const ssize_t n = read(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    return n;
  }
}

// Fills `data` unless the file ends first; the count read, -1 on an error.
ssize_t readFull(int fd, char* data, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = readSome(fd, data + done, size - done);
    if (n < 0) return -1;
    if (n == 0) break;
    done += std::size_t(n);
  }
  return ssize_t(done);
}

bool copyBytes(int from, int to) {
  char buffer[kChunk];
  for (;;) {
    const ssize_t n = readSome(from, buffer, sizeof buffer);
    if (n < 0) return false;
    if (n == 0) return true;
    if (!writeAll(to, buffer, std::size_t(n))) return false;
  }
}

bool sameBytes(int a, int b) {
  if (lseek(a, 0, SEEK_SET) != 0 || lseek(b, 0, SEEK_SET) != 0) return false;
  char left[kChunk];
  char right[kChunk];
  for (;;) {
    const ssize_t n = readFull(a, left, sizeof left);
    const ssize_t m = readFull(b, right, sizeof right);
    if (n < 0 || n != m) return false;
    if (n == 0) return true;
    if (std::memcmp(left, right, std::size_t(n)) != 0) return false;
  }
}

// The folder of root's at `path`, made when missing, opened without
// following a link; refused when it is anyone else's or others may write it.
std::string openRootFolder(const std::string& path, mode_t mode, Fd& out) {
  if (mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return "cannot create " + path;
  out.reset(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat info {};
  if (!out.valid() || fstat(out.get(), &info) != 0) return "cannot open " + path;
  if (!rootOnly(info)) return path + " is not root's alone";
  return {};
}

// Takes the right off the file `name` in `folder` and removes it: the right
// goes first, so that a descriptor kept open on the file (its name gone, its
// bytes alive) runs it without the right. Empty when no such file remains.
std::string disarmAndRemove(int folder, const char* name, const std::string& folderPath) {
  const Fd file(openat(folder, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!file.valid()) {
    if (errno == ENOENT) return {};
    // A link or a file root cannot open: its name goes, no right to take.
    if (unlinkat(folder, name, 0) != 0 && errno != ENOENT) return "cannot remove the copy in " + folderPath;
    return {};
  }
  if (fremovexattr(file.get(), kCapabilityAttribute) != 0 && errno != ENODATA)
    return std::string("cannot take the right off the copy in ") + folderPath + ": " + std::strerror(errno);
  if (unlinkat(folder, name, 0) != 0 && errno != ENOENT) return "cannot remove the copy in " + folderPath;
  return {};
}

}  // namespace

std::string mountRefusesTheRight(int fd) {
  struct statvfs mount {};
  if (fstatvfs(fd, &mount) != 0) return std::string("cannot read its mount: ") + std::strerror(errno);
  // The kernel ignores a file's capabilities on a nosuid mount, and runs
  // nothing from a noexec one.
  if ((mount.f_flag & ST_NOSUID) != 0)
    return "its filesystem is mounted nosuid, where a file's right is ignored";
  if ((mount.f_flag & ST_NOEXEC) != 0) return "its filesystem is mounted noexec, where nothing runs";
  return {};
}

std::string grantedCoreFolder(const std::string& root, unsigned uid) {
  return root + "/" + std::to_string(uid);
}

std::string grantedCorePath(const std::string& root, unsigned uid) {
  return grantedCoreFolder(root, uid) + "/" + kCopyName;
}

bool isRootOnlyFile(const std::string& path) {
  if (!plainAbsolute(path)) return false;
  struct stat info {};
  if (lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || !rootOnly(info)) return false;
  return rootOnlyFolders(parentOf(path));
}

std::string grantCore(const std::string& installedCore, const GrantedCorePlace& place) {
  if (!isRootOnlyFile(installedCore)) return "the core is not a file root alone may change: " + installedCore;
  if (place.root.size() < 2 || place.root.front() != '/') return "the copies' folder is not absolute";
  const std::string above = parentOf(place.root);
  const std::string name = place.root.substr(above.size() == 1 ? 1 : above.size() + 1);
  if (!plainAbsolute(above) || name.empty() || name == "." || name == "..")
    return "the copies' folder is not a plain path: " + place.root;
  if (!rootOnlyFolders(above)) return "a folder above " + place.root + " is not root's alone";
  Fd root;
  if (std::string why = openRootFolder(place.root, 0755, root); !why.empty()) return why;
  if (std::string why = mountRefusesTheRight(root.get()); !why.empty())
    return "the copies' folder " + place.root + " cannot hold the right: " + why;
  Fd folder;
  const std::string folderPath = grantedCoreFolder(place.root, place.uid);
  if (std::string why = openRootFolder(folderPath, 0700, folder); !why.empty()) return why;
  // The user enters by id; no group lets anyone in.
  if (std::string why = giveToUser(folder.get(), place.uid, folderPath); !why.empty()) return why;

  const Fd source(open(installedCore.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  struct stat sourceInfo {};
  // Checked again on what was opened: the file read is the file checked.
  if (!source.valid() || fstat(source.get(), &sourceInfo) != 0 || !S_ISREG(sourceInfo.st_mode) ||
      !rootOnly(sourceInfo))
    return "cannot read the core: " + installedCore;

  // A grant cut short earlier may have left its copy with the right.
  if (std::string why = disarmAndRemove(folder.get(), kPartialName, folderPath); !why.empty()) return why;
  const Fd copy(openat(folder.get(), kPartialName, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700));
  if (!copy.valid()) return "cannot write the copy in " + folderPath;
  const auto fail = [&folder, &folderPath](std::string why) {
    disarmAndRemove(folder.get(), kPartialName, folderPath);
    return why;
  };
  if (!copyBytes(source.get(), copy.get()) || fsync(copy.get()) != 0)
    return fail("cannot copy the core: " + installedCore);
  if (std::string why = giveToUser(copy.get(), place.uid, folderPath + "/" + kPartialName); !why.empty())
    return fail(why);
  // Set last: any later write to the file would clear it.
  if (fsetxattr(copy.get(), kCapabilityAttribute, kNetAdminCapability, sizeof kNetAdminCapability, 0) != 0)
    return fail(std::string("cannot grant the right: ") + std::strerror(errno));
  if (!sameBytes(source.get(), copy.get())) return fail("the copy differs from the core: " + installedCore);
  // A copy this one replaces loses its right before its name.
  if (std::string why = disarmAndRemove(folder.get(), kCopyName, folderPath); !why.empty()) return fail(why);
  if (renameat(folder.get(), kPartialName, folder.get(), kCopyName) != 0)
    return fail("cannot put the copy in place in " + folderPath);
  return {};
}

std::string revokeCore(const GrantedCorePlace& place) {
  const std::string folderPath = grantedCoreFolder(place.root, place.uid);
  const Fd folder(open(folderPath.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder.valid()) {
    // Nothing there (or a link, which no grant of ours ever made).
    struct stat info {};
    return lstat(folderPath.c_str(), &info) != 0 && errno == ENOENT ? std::string()
                                                                    : "cannot open " + folderPath;
  }
  for (const char* name : {kCopyName, kPartialName}) {
    if (std::string why = disarmAndRemove(folder.get(), name, folderPath); !why.empty()) return why;
  }
  // An empty folder goes too; one that holds anything else stays.
  rmdir(folderPath.c_str());
  return {};
}

}  // namespace zelk
