#pragma once

#include <cstdint>

namespace zelk {

// The firewall mark the core puts on its own outgoing sockets on Linux
// ("routing-mark" in its document while TUN runs); the host's guard lets
// packets with this mark leave by any interface, as the core's own traffic
// must. ASCII "ZL", well away from the marks the core's auto-route uses.
inline constexpr std::uint32_t kCoreRoutingMark = 0x5a4c;

// The mark the sharing core program ("zelk-share") puts on its outgoing
// sockets on Linux. Its connections leave by the physical uplink on purpose,
// so while sharing is on the guard lets them pass too; a mark of its own keeps
// that permit apart from the core's and off while sharing is off. ASCII "ZS".
inline constexpr std::uint32_t kSharingRoutingMark = 0x5a53;

}  // namespace zelk
