#pragma once

#include <cstdint>

namespace zelk {

// The firewall mark the core puts on its own outgoing sockets on Linux
// ("routing-mark" in its document while TUN runs); the host's guard lets
// packets with this mark leave by any interface, as the core's own traffic
// must. ASCII "ZL", well away from the marks the core's auto-route uses.
inline constexpr std::uint32_t kCoreRoutingMark = 0x5a4c;

}  // namespace zelk
