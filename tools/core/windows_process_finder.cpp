#include "tools/core/process_finder.h"
#include "tools/core/win32/endpoint_owner.h"

namespace zelk::standin {

// Windows keeps the owner in its connection tables; there is no /proc to read.
std::optional<SocketOwner> findSocketOwner(const std::string& network, const std::string& srcIp,
                                           uint16_t srcPort, const std::string&) {
  const std::optional<std::array<uint8_t, 16>> ip = loopbackClient(srcIp);
  if (!ip) return std::nullopt;
  const auto found = sys::findEndpointOwner(network == "udp", *ip, srcPort);
  if (!found || found->pid == 0) return std::nullopt;
  SocketOwner owner;
  owner.pid = int(found->pid);
  owner.path = found->path;
  owner.name = found->path.substr(found->path.find_last_of("\\/") + 1);
  return owner;
}

}  // namespace zelk::standin
