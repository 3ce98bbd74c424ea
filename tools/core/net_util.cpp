#include "tools/core/net_util.h"

#include <cctype>
#include <cstring>
#include <string_view>
#include <vector>

namespace zelk::standin {

namespace {

// Four decimal fields of 0..255 without leading zeros, as a stock core reads
// an address. Everything else numeric (127.1, 2130706433, 0x7f000001,
// 0177.0.0.1, 0) is a name there, which its resolver answers or not; the
// system's conversion functions differ on these forms between platforms.
bool isDottedQuad(std::string_view text) {
  int fields = 0;
  size_t pos = 0;
  while (true) {
    const size_t dot = text.find('.', pos);
    const std::string_view field = text.substr(pos, dot == std::string_view::npos ? text.npos : dot - pos);
    if (field.empty() || field.size() > 3 || (field.size() > 1 && field.front() == '0')) return false;
    int value = 0;
    for (const char c : field) {
      if (c < '0' || c > '9') return false;
      value = value * 10 + (c - '0');
    }
    if (value > 255 || ++fields > 4) return false;
    if (dot == std::string_view::npos) return fields == 4;
    pos = dot + 1;
  }
}

}  // namespace

std::optional<IpAddress> IpAddress::parse(const std::string& raw) {
  std::string text = raw;
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
  // An IPv6 text may end in an IPv4 address, read by the same rule.
  const size_t colon = text.rfind(':');
  if (colon == std::string::npos ? !isDottedQuad(text)
                                 : text.find('.', colon) != std::string::npos &&
                                       !isDottedQuad(std::string_view(text).substr(colon + 1)))
    return std::nullopt;
  IpAddress ip;
  in_addr a4{};
  if (colon == std::string::npos && inet_pton(AF_INET, text.c_str(), &a4) == 1) {
    std::memcpy(ip.bytes.data() + 12, &a4, 4);
    ip.bytes[10] = ip.bytes[11] = 0xff;
    return ip;
  }
  in6_addr a6{};
  if (inet_pton(AF_INET6, text.c_str(), &a6) == 1) {
    ip.v6 = true;
    std::memcpy(ip.bytes.data(), &a6, 16);
    // An IPv4-mapped IPv6 literal is the IPv4 address for routing purposes.
    static const uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(ip.bytes.data(), mapped, 12) == 0) ip.v6 = false;
    return ip;
  }
  return std::nullopt;
}

std::string IpAddress::toString() const {
  char buf[INET6_ADDRSTRLEN] = {};
  if (v6) {
    inet_ntop(AF_INET6, bytes.data(), buf, sizeof buf);
  } else {
    inet_ntop(AF_INET, bytes.data() + 12, buf, sizeof buf);
  }
  return buf;
}

std::optional<Cidr> Cidr::parse(const std::string& text) {
  const auto slash = text.find('/');
  const std::string host = slash == std::string::npos ? text : text.substr(0, slash);
  auto ip = IpAddress::parse(host);
  if (!ip) return std::nullopt;
  Cidr c;
  c.base = *ip;
  // A range written in IPv6 form stays one, as the real core's prefixes do:
  // "::ffff:0:0/96" holds the mapped form of IPv4 addresses, which this core
  // folds into IPv4 before any rule sees them, so it matches nothing here.
  if (host.find(':') != std::string::npos) c.base.v6 = true;
  const int max = c.base.v6 ? 128 : 32;
  if (slash == std::string::npos) {
    c.prefix = max;
  } else {
    const std::string p = text.substr(slash + 1);
    if (p.empty() || p.size() > 3) return std::nullopt;
    for (char ch : p) {
      if (!std::isdigit(static_cast<unsigned char>(ch))) return std::nullopt;
    }
    c.prefix = std::stoi(p);
    if (c.prefix > max) return std::nullopt;
  }
  return c;
}

bool Cidr::contains(const IpAddress& ip) const {
  if (ip.v6 != base.v6) return false;
  const int offset = base.v6 ? 0 : 96;
  int bits = prefix + offset;
  for (int i = 0; i < 16 && bits > 0; ++i, bits -= 8) {
    const uint8_t mask = bits >= 8 ? 0xff : static_cast<uint8_t>(0xff << (8 - bits));
    if ((ip.bytes[i] & mask) != (base.bytes[i] & mask)) return false;
  }
  return true;
}

bool isPrivateAddress(const IpAddress& ip) {
  static const char* ranges[] = {"0.0.0.0/8",      "10.0.0.0/8",    "100.64.0.0/10", "127.0.0.0/8",
                                 "169.254.0.0/16", "172.16.0.0/12", "192.0.0.0/24",  "192.168.0.0/16",
                                 "198.18.0.0/15",  "224.0.0.0/4",   "240.0.0.0/4",   "::/128",
                                 "::1/128",        "fc00::/7",      "fe80::/10",     "ff00::/8"};
  static const auto parsed = [] {
    std::vector<Cidr> out;
    for (const char* r : ranges) out.push_back(*Cidr::parse(r));
    return out;
  }();
  for (const Cidr& c : parsed) {
    if (c.contains(ip)) return true;
  }
  return false;
}

sockaddr_storage toSockaddr(const IpAddress& ip, uint16_t port, socklen_t* length) {
  sockaddr_storage ss{};
  if (ip.v6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    std::memcpy(&a->sin6_addr, ip.bytes.data(), 16);
    *length = sizeof(sockaddr_in6);
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    std::memcpy(&a->sin_addr, ip.bytes.data() + 12, 4);
    *length = sizeof(sockaddr_in);
  }
  return ss;
}

std::string sockaddrIp(const sockaddr_storage& address) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (address.ss_family == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&address)->sin6_addr, buf, sizeof buf);
  } else {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&address)->sin_addr, buf, sizeof buf);
  }
  return buf;
}

uint16_t sockaddrPort(const sockaddr_storage& address) {
  if (address.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&address)->sin6_port);
  return ntohs(reinterpret_cast<const sockaddr_in*>(&address)->sin_port);
}

std::string sockaddrToString(const sockaddr_storage& address) {
  return joinHostPort(sockaddrIp(address), sockaddrPort(address));
}

std::string joinHostPort(const std::string& host, uint16_t port) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

std::optional<std::pair<std::string, uint16_t>> splitHostPort(const std::string& text) {
  std::string host;
  std::string port;
  if (!text.empty() && text.front() == '[') {
    const auto close = text.find(']');
    if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') return std::nullopt;
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    const auto colon = text.rfind(':');
    if (colon == std::string::npos) return std::nullopt;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    if (host.find(':') != std::string::npos) return std::nullopt;
  }
  if (port.empty() || port.size() > 5) return std::nullopt;
  for (char c : port) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
  }
  const int p = std::stoi(port);
  if (p < 0 || p > 65535) return std::nullopt;
  return std::make_pair(host, static_cast<uint16_t>(p));
}

std::string errnoText(int error) { return sys::errorText(error); }

ListenResult listenTcp(const std::string& rawHost, uint16_t port) {
  ListenResult r;
  std::string host = rawHost.empty() || rawHost == "*" ? "0.0.0.0" : rawHost;
  if (host == "localhost") host = "127.0.0.1";
  const std::string shown = joinHostPort(host, port);
  auto ip = IpAddress::parse(host);
  if (!ip) {
    r.error = "listen tcp " + shown + ": invalid listen address";
    return r;
  }
  socklen_t len = 0;
  const sockaddr_storage ss = toSockaddr(*ip, port, &len);
  const SocketFd fd = sys::openStream(ss.ss_family);
  if (fd < 0) {
    r.error = "listen tcp " + shown + ": socket: " + errnoText(sys::lastError());
    return r;
  }
  sys::prepareListener(fd);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&ss), len) != 0) {
    r.error = "listen tcp " + shown + ": bind: " + errnoText(sys::lastError());
    sys::closeSocket(fd);
    return r;
  }
  if (::listen(fd, 1024) != 0) {
    r.error = "listen tcp " + shown + ": listen: " + errnoText(sys::lastError());
    sys::closeSocket(fd);
    return r;
  }
  sockaddr_storage bound{};
  socklen_t boundLen = sizeof bound;
  getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &boundLen);
  r.fd = fd;
  r.address = sockaddrToString(bound);
  return r;
}

}  // namespace zelk::standin
