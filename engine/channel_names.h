#pragma once

#include <array>
#include <string_view>

namespace zelk::engine {

inline constexpr std::string_view kFloatingTrafficChannel = "zelk/floating_traffic";
inline constexpr std::string_view kNetworkPowerChannel = "zelk/network_power";
inline constexpr std::string_view kTunGuardChannel = "zelk/tun_guard";
inline constexpr std::string_view kNetworkSharingChannel = "zelk/network_sharing";
inline constexpr std::string_view kWindowActivationChannel = "zelk/window_activation";

// The host opens its channels in this order.
inline constexpr std::array<std::string_view, 5> kHostChannels = {
    kFloatingTrafficChannel, kNetworkPowerChannel,     kTunGuardChannel,
    kNetworkSharingChannel,  kWindowActivationChannel,
};

}  // namespace zelk::engine
