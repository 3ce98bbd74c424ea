#include <dirent.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <vector>

#include "tools/core/process_finder.h"

namespace zelk::standin {

namespace {

using Bytes = std::array<uint8_t, 16>;

std::string readLink(const std::string& path) {
  std::vector<char> buffer(4096);
  const ssize_t length = ::readlink(path.c_str(), buffer.data(), buffer.size() - 1);
  return length > 0 ? std::string(buffer.data(), std::size_t(length)) : std::string();
}

// The socket inode of the entry whose local end is `ip`:`port`, 0 when none.
uint64_t findInode(const std::string& table, const Bytes& ip, uint16_t port) {
  std::ifstream in(table);
  std::string line;
  std::getline(in, line);  // the column titles
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
    uint64_t inode = 0;
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >>
          inode))
      continue;
    const auto parsed = parseProcAddress(local);
    if (parsed && parsed->second == port && parsed->first == ip && inode != 0) return inode;
  }
  return 0;
}

bool isNumber(const char* text) {
  if (*text == '\0') return false;
  for (; *text; ++text) {
    if (*text < '0' || *text > '9') return false;
  }
  return true;
}

}  // namespace

std::optional<SocketOwner> findSocketOwner(const std::string& network, const std::string& srcIp,
                                           uint16_t srcPort, const std::string& procRoot) {
  const std::optional<Bytes> ip = loopbackClient(srcIp);
  if (!ip) return std::nullopt;
  const std::string kind = network == "udp" ? "udp" : "tcp";
  uint64_t inode = findInode(procRoot + "/net/" + kind, *ip, srcPort);
  if (inode == 0) inode = findInode(procRoot + "/net/" + kind + "6", *ip, srcPort);
  if (inode == 0) return std::nullopt;

  const std::string wanted = "socket:[" + std::to_string(inode) + "]";
  DIR* processes = ::opendir(procRoot.c_str());
  if (processes == nullptr) return std::nullopt;
  std::optional<SocketOwner> owner;
  while (!owner) {
    const dirent* process = ::readdir(processes);
    if (process == nullptr) break;
    if (!isNumber(process->d_name)) continue;
    const std::string base = procRoot + "/" + process->d_name;
    // Another user's descriptors cannot be read; such a process is skipped.
    DIR* fds = ::opendir((base + "/fd").c_str());
    if (fds == nullptr) continue;
    while (const dirent* fd = ::readdir(fds)) {
      if (!isNumber(fd->d_name) || readLink(base + "/fd/" + fd->d_name) != wanted) continue;
      SocketOwner found;
      found.pid = std::atoi(process->d_name);
      found.path = readLink(base + "/exe");
      // A replaced executable reads "<path> (deleted)"; the path is what ran.
      const std::string deleted = " (deleted)";
      if (found.path.size() > deleted.size() &&
          found.path.compare(found.path.size() - deleted.size(), deleted.size(), deleted) == 0) {
        found.path.resize(found.path.size() - deleted.size());
      }
      if (!found.path.empty()) {
        found.name = found.path.substr(found.path.find_last_of('/') + 1);
      } else {
        std::ifstream comm(base + "/comm");
        std::getline(comm, found.name);
      }
      owner = std::move(found);
      break;
    }
    ::closedir(fds);
  }
  ::closedir(processes);
  return owner;
}

}  // namespace zelk::standin
