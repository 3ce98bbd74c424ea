#include "tools/core/process_finder.h"

#ifdef _WIN32
#include "tools/core/socket_sys.h"
#include "tools/core/win32/endpoint_owner.h"
#else
#include <arpa/inet.h>
#include <dirent.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

namespace zelk::standin {

namespace {

using Bytes = std::array<uint8_t, 16>;

Bytes mappedV4(const uint8_t* v4) {
  Bytes bytes{};
  bytes[10] = 0xFF;
  bytes[11] = 0xFF;
  std::memcpy(bytes.data() + 12, v4, 4);
  return bytes;
}

std::optional<Bytes> parseClientIp(const std::string& text) {
  uint8_t v4[4];
  if (inet_pton(AF_INET, text.c_str(), v4) == 1) return mappedV4(v4);
  Bytes v6{};
  if (inet_pton(AF_INET6, text.c_str(), v6.data()) == 1) return v6;
  return std::nullopt;
}

bool isLoopback(const Bytes& ip) {
  static const Bytes v6Loopback = [] {
    Bytes b{};
    b[15] = 1;
    return b;
  }();
  const bool mapped = ip[10] == 0xFF && ip[11] == 0xFF &&
                      std::all_of(ip.begin(), ip.begin() + 10, [](uint8_t b) { return b == 0; });
  return ip == v6Loopback || (mapped && ip[12] == 127);
}

std::optional<uint8_t> hexByte(const std::string& text, std::size_t at) {
  if (at + 2 > text.size()) return std::nullopt;
  unsigned value = 0;
  for (std::size_t i = at; i < at + 2; ++i) {
    const char c = text[i];
    value <<= 4;
    if (c >= '0' && c <= '9')
      value |= unsigned(c - '0');
    else if (c >= 'A' && c <= 'F')
      value |= unsigned(c - 'A' + 10);
    else if (c >= 'a' && c <= 'f')
      value |= unsigned(c - 'a' + 10);
    else
      return std::nullopt;
  }
  return uint8_t(value);
}

#ifndef _WIN32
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
#endif

}  // namespace

std::optional<std::pair<Bytes, uint16_t>> parseProcAddress(const std::string& field) {
  const std::size_t colon = field.find(':');
  if (colon == std::string::npos || field.size() - colon - 1 != 4) return std::nullopt;
  const auto high = hexByte(field, colon + 1);
  const auto low = hexByte(field, colon + 3);
  if (!high || !low) return std::nullopt;
  const uint16_t port = uint16_t((*high << 8) | *low);
  // Each 32-bit word is printed as the host (little-endian) reads it.
  const std::size_t words = colon / 8;
  if (colon % 8 != 0 || (words != 1 && words != 4)) return std::nullopt;
  uint8_t raw[16];
  for (std::size_t word = 0; word < words; ++word) {
    for (std::size_t i = 0; i < 4; ++i) {
      const auto byte = hexByte(field, word * 8 + (3 - i) * 2);
      if (!byte) return std::nullopt;
      raw[word * 4 + i] = *byte;
    }
  }
  if (words == 1) return std::make_pair(mappedV4(raw), port);
  Bytes bytes{};
  std::memcpy(bytes.data(), raw, 16);
  return std::make_pair(bytes, port);
}

#ifdef _WIN32
// Windows keeps the owner in its connection tables; there is no /proc to read.
std::optional<SocketOwner> findSocketOwner(const std::string& network, const std::string& srcIp,
                                           uint16_t srcPort, const std::string&) {
  const std::optional<Bytes> ip = parseClientIp(srcIp);
  if (!ip || !isLoopback(*ip)) return std::nullopt;
  const auto found = sys::findEndpointOwner(network == "udp", *ip, srcPort);
  if (!found || found->pid == 0) return std::nullopt;
  SocketOwner owner;
  owner.pid = int(found->pid);
  owner.path = found->path;
  owner.name = found->path.substr(found->path.find_last_of("\\/") + 1);
  return owner;
}
#else
std::optional<SocketOwner> findSocketOwner(const std::string& network, const std::string& srcIp,
                                           uint16_t srcPort, const std::string& procRoot) {
  const std::optional<Bytes> ip = parseClientIp(srcIp);
  if (!ip || !isLoopback(*ip)) return std::nullopt;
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

#endif

}  // namespace zelk::standin
