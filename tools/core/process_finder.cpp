#include "tools/core/process_finder.h"

#include <algorithm>
#include <cstring>

#include "tools/core/net_util.h"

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

std::optional<Bytes> loopbackClient(const std::string& srcIp) {
  const std::optional<IpAddress> ip = IpAddress::parse(srcIp);
  if (!ip || !isLoopback(ip->bytes)) return std::nullopt;
  return ip->bytes;
}

}  // namespace zelk::standin
