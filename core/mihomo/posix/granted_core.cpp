#include "core/mihomo/posix/granted_core.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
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

}  // namespace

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
  Fd folder;
  const std::string folderPath = grantedCoreFolder(place.root, place.uid);
  if (std::string why = openRootFolder(folderPath, 0750, folder); !why.empty()) return why;
  // The user enters through the group; nobody else does.
  if (fchown(folder.get(), 0, place.gid) != 0 || fchmod(folder.get(), 0750) != 0)
    return "cannot set the owner of " + folderPath;

  const Fd source(open(installedCore.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  struct stat sourceInfo {};
  // Checked again on what was opened: the file read is the file checked.
  if (!source.valid() || fstat(source.get(), &sourceInfo) != 0 || !S_ISREG(sourceInfo.st_mode) ||
      !rootOnly(sourceInfo))
    return "cannot read the core: " + installedCore;

  unlinkat(folder.get(), kPartialName, 0);
  const Fd copy(openat(folder.get(), kPartialName, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700));
  if (!copy.valid()) return "cannot write the copy in " + folderPath;
  const auto fail = [&folder](std::string why) {
    unlinkat(folder.get(), kPartialName, 0);
    return why;
  };
  if (!copyBytes(source.get(), copy.get()) || fsync(copy.get()) != 0)
    return fail("cannot copy the core: " + installedCore);
  if (fchown(copy.get(), 0, place.gid) != 0 || fchmod(copy.get(), 0750) != 0)
    return fail("cannot set the owner of the copy in " + folderPath);
  // Set last: any later write to the file would clear it.
  if (fsetxattr(copy.get(), "security.capability", kNetAdminCapability, sizeof kNetAdminCapability, 0) != 0)
    return fail(std::string("cannot grant the right: ") + std::strerror(errno));
  if (!sameBytes(source.get(), copy.get())) return fail("the copy differs from the core: " + installedCore);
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
    if (unlinkat(folder.get(), name, 0) != 0 && errno != ENOENT)
      return "cannot remove the copy in " + folderPath;
  }
  // An empty folder goes too; one that holds anything else stays.
  rmdir(folderPath.c_str());
  return {};
}

std::vector<std::string> otherGroupMembers(unsigned uid, unsigned gid, const std::vector<Account>& accounts,
                                           const std::vector<std::string>& listed) {
  std::vector<std::string> others;
  const auto note = [&others](const std::string& name) {
    for (const std::string& known : others) {
      if (known == name) return;
    }
    others.push_back(name);
  };
  for (const Account& account : accounts) {
    if (account.gid == gid && account.uid != uid && account.uid != 0) note(account.name);
  }
  for (const std::string& name : listed) {
    const Account* account = nullptr;
    for (const Account& candidate : accounts) {
      if (candidate.name == name) account = &candidate;
    }
    if (!account || (account->uid != uid && account->uid != 0)) note(name);
  }
  return others;
}

std::vector<std::string> otherGroupMembers(unsigned uid, unsigned gid) {
  std::vector<Account> accounts;
  setpwent();
  while (const passwd* entry = getpwent()) accounts.push_back({entry->pw_name, entry->pw_uid, entry->pw_gid});
  endpwent();
  std::vector<std::string> listed;
  if (const group* entry = getgrgid(gid)) {
    for (char** member = entry->gr_mem; member && *member; ++member) listed.emplace_back(*member);
  }
  return otherGroupMembers(uid, gid, accounts, listed);
}

}  // namespace zelk
