#pragma once

#include <string_view>

namespace zelk::text {

// Literal addresses without zone or prefix: dotted-quad IPv4 (four decimal parts
// 0-255 without leading zeros) and RFC 4291 IPv6 text (with "::" and an optional dotted-quad tail).
bool isIpv4Literal(std::string_view text);
bool isIpv6Literal(std::string_view text);

}  // namespace zelk::text
