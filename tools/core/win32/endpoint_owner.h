#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace zelk::standin::sys {

struct EndpointOwner {
  unsigned long pid = 0;
  std::string path;  // the program's image, UTF-8; empty when the process cannot be opened
};

// The process that holds the local TCP or UDP endpoint ip:port (16 bytes,
// IPv4 mapped into the last four), from the system's IP Helper tables. A UDP
// socket bound to the wildcard address holds the port on every address.
std::optional<EndpointOwner> findEndpointOwner(bool udp, const std::array<uint8_t, 16>& ip, uint16_t port);

// The full image path of a running process, UTF-8; empty when it cannot be read.
std::string processImagePath(unsigned long pid);

}  // namespace zelk::standin::sys
