#pragma once

// Which interface the kernel sends a packet to a destination through, asked
// with RTM_GETROUTE: the answer applies the policy rules (ip rule) and every
// routing table, as a real packet would, not only the main table.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zelk::host::posix {

// The RTM_GETROUTE request for one IPv4 destination (dotted); empty when the
// text is not an address.
std::vector<std::uint8_t> routeRequest(const char* destination, std::uint32_t sequence);

// The output interface index in the kernel's answer to request `sequence`;
// nothing for an error answer (no route, unreachable), a malformed answer or
// one to another request.
std::optional<int> routeReplyInterface(const std::uint8_t* data, std::size_t size, std::uint32_t sequence);

// Asks the kernel; the name of the interface, nothing when it cannot tell.
std::optional<std::string> kernelRouteDevice(const char* destination);

// Whether the interface is up and running and carries at least one address.
bool interfaceUpWithAddress(const std::string& name);

}  // namespace zelk::host::posix
