#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "tools/core/socket_sys.h"

namespace zelk::standin {

using sys::SocketFd;

// An IPv4 or IPv6 address, kept as 16 bytes (IPv4 mapped into the last four).
struct IpAddress {
  bool v6 = false;
  std::array<uint8_t, 16> bytes{};

  static std::optional<IpAddress> parse(const std::string& text);
  std::string toString() const;
  bool operator==(const IpAddress&) const = default;
};

struct Cidr {
  IpAddress base;
  int prefix = 0;
  static std::optional<Cidr> parse(const std::string& text);
  bool contains(const IpAddress& ip) const;
};

// Private, loopback, link-local and other non-public ranges.
bool isPrivateAddress(const IpAddress& ip);

sockaddr_storage toSockaddr(const IpAddress& ip, uint16_t port, socklen_t* length);
std::string sockaddrToString(const sockaddr_storage& address);  // "ip:port" / "[ip]:port"
uint16_t sockaddrPort(const sockaddr_storage& address);
std::string sockaddrIp(const sockaddr_storage& address);

// "host:port" / "[v6]:port" split; nullopt when malformed or the port is out of range.
std::optional<std::pair<std::string, uint16_t>> splitHostPort(const std::string& text);
std::string joinHostPort(const std::string& host, uint16_t port);

// The lower-case strerror text the Go runtime prints (e.g. "address already in use").
std::string errnoText(int error);

// A listening TCP socket (non-blocking, its port its own). On failure the error
// reads like the real core's: "listen tcp 127.0.0.1:7890: bind: address already in use".
struct ListenResult {
  SocketFd fd = sys::kNoSocket;
  std::string error;
  std::string address;  // the bound "ip:port"
};
ListenResult listenTcp(const std::string& host, uint16_t port);

}  // namespace zelk::standin
