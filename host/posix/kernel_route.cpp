#include "host/posix/kernel_route.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace zelk::host::posix {

namespace {

struct RouteQuery {
  nlmsghdr header;
  rtmsg route;
  char attributes[64];
};

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : m_fd(fd) {}
  ~FileDescriptor() {
    if (m_fd >= 0) close(m_fd);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return m_fd; }

 private:
  int m_fd;
};

}  // namespace

std::vector<std::uint8_t> routeRequest(const char* destination, std::uint32_t sequence) {
  in_addr address{};
  if (!destination || inet_pton(AF_INET, destination, &address) != 1) return {};
  RouteQuery query{};
  query.header.nlmsg_type = RTM_GETROUTE;
  query.header.nlmsg_flags = NLM_F_REQUEST;
  query.header.nlmsg_seq = sequence;
  query.route.rtm_family = AF_INET;
  query.route.rtm_dst_len = 32;
  auto* attribute = reinterpret_cast<rtattr*>(query.attributes);
  attribute->rta_type = RTA_DST;
  attribute->rta_len = RTA_LENGTH(sizeof address);
  std::memcpy(RTA_DATA(attribute), &address, sizeof address);
  query.header.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg)) + RTA_ALIGN(attribute->rta_len);
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(&query);
  return {bytes, bytes + query.header.nlmsg_len};
}

std::optional<int> routeReplyInterface(const std::uint8_t* data, std::size_t size, std::uint32_t sequence) {
  // Walk with explicit bounds: the bytes may be cut short or lie about lengths.
  std::size_t offset = 0;
  while (offset + sizeof(nlmsghdr) <= size) {
    nlmsghdr header;
    std::memcpy(&header, data + offset, sizeof header);
    if (header.nlmsg_len < sizeof(nlmsghdr) || header.nlmsg_len > size - offset) return std::nullopt;
    const std::size_t next = offset + NLMSG_ALIGN(header.nlmsg_len);
    if (header.nlmsg_seq != sequence) {
      offset = next;
      continue;
    }
    if (header.nlmsg_type == NLMSG_ERROR || header.nlmsg_type == NLMSG_DONE) return std::nullopt;
    if (header.nlmsg_type != RTM_NEWROUTE) {
      offset = next;
      continue;
    }
    const std::size_t bodyStart = offset + NLMSG_HDRLEN;
    if (header.nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg))) return std::nullopt;
    rtmsg route;
    std::memcpy(&route, data + bodyStart, sizeof route);
    // Only a real route leaves through an interface; local, blackhole,
    // unreachable and prohibit answers do not.
    if (route.rtm_type != RTN_UNICAST) return std::nullopt;
    std::size_t at = bodyStart + NLMSG_ALIGN(sizeof(rtmsg));
    const std::size_t end = offset + header.nlmsg_len;
    while (at + sizeof(rtattr) <= end) {
      rtattr attribute;
      std::memcpy(&attribute, data + at, sizeof attribute);
      if (attribute.rta_len < sizeof(rtattr) || attribute.rta_len > end - at) return std::nullopt;
      if (attribute.rta_type == RTA_OIF && attribute.rta_len >= RTA_LENGTH(sizeof(std::uint32_t))) {
        std::uint32_t index = 0;
        std::memcpy(&index, data + at + RTA_LENGTH(0), sizeof index);
        if (index == 0 || index > 0x7fffffffu) return std::nullopt;
        return int(index);
      }
      at += RTA_ALIGN(attribute.rta_len);
    }
    return std::nullopt;
  }
  return std::nullopt;
}

std::optional<std::string> kernelRouteDevice(const char* destination) {
  static std::uint32_t sequence = 0;
  const std::uint32_t seq = ++sequence;
  const std::vector<std::uint8_t> request = routeRequest(destination, seq);
  if (request.empty()) return std::nullopt;
  FileDescriptor fd(socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
  if (fd.get() < 0) return std::nullopt;
  // The kernel answers at once; the bound only keeps a broken stack from
  // holding the caller.
  timeval limit{1, 0};
  setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (sendto(fd.get(), request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&kernel),
             sizeof kernel) < 0) {
    return std::nullopt;
  }
  std::uint8_t buffer[8192];
  ssize_t received = -1;
  do {
    received = recv(fd.get(), buffer, sizeof buffer, 0);
  } while (received < 0 && errno == EINTR);
  if (received <= 0) return std::nullopt;
  const std::optional<int> index = routeReplyInterface(buffer, std::size_t(received), seq);
  if (!index) return std::nullopt;
  char name[IF_NAMESIZE] = {};
  if (!if_indextoname(unsigned(*index), name)) return std::nullopt;
  return std::string(name);
}

bool interfaceUpWithAddress(const std::string& name) {
  if (name.empty() || name.size() >= IF_NAMESIZE) return false;
  FileDescriptor fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return false;
  ifreq request{};
  std::memcpy(request.ifr_name, name.data(), name.size());
  if (ioctl(fd.get(), SIOCGIFFLAGS, &request) != 0) return false;
  const int flags = request.ifr_flags;
  if ((flags & IFF_UP) == 0 || (flags & IFF_RUNNING) == 0) return false;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return false;
  bool found = false;
  for (ifaddrs* entry = list; entry && !found; entry = entry->ifa_next) {
    if (!entry->ifa_addr || !entry->ifa_name || name != entry->ifa_name) continue;
    const int family = entry->ifa_addr->sa_family;
    found = family == AF_INET || family == AF_INET6;
  }
  freeifaddrs(list);
  return found;
}

}  // namespace zelk::host::posix
