#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tools/core/outbounds.h"
#include "tools/core/resolver.h"
#include "tools/core/socket.h"

namespace zelk::standin {

// Where a connection goes: the name or address the client asked for and,
// when the rules looked a name up, what that lookup gave.
struct DialTarget {
  std::string host;
  uint16_t port = 0;
  bool lookedUp = false;             // the rules resolved `host`
  std::optional<IpAddress> address;  // their answer; none: the lookup failed
};

// Opens a TCP stream to host:port through an outbound: DIRECT, a SOCKS5 or
// HTTP-CONNECT upstream (itself reached through its dialer-proxy when it has
// one), or a group, which picks its member first.
class Dialer {
 public:
  struct Result {
    Socket::Ptr socket;
    std::string error;
    bool rejected = false;  // REJECT: refuse at once
    bool drop = false;      // REJECT-DROP: leave the client hanging
    bool timedOut = false;
    std::vector<std::string> chain;  // leaf first
  };
  using Done = std::function<void(Result)>;

  Dialer(const Outbounds& outbounds, const Resolver& resolver)
      : m_outbounds(outbounds), m_resolver(resolver) {}

  void dial(const std::string& outbound, const std::string& host, uint16_t port, int timeoutMs,
            Done done) const;
  // DIRECT goes to the address the rules saw, never to a fresh answer for the
  // name: what they refused or allowed is what is dialled. An upstream proxy
  // is asked for the name, which it resolves itself.
  void dial(const std::string& outbound, const DialTarget& target, int timeoutMs, Done done) const;

 private:
  void dialLeaf(const std::string& leaf, const DialTarget& target, int timeoutMs, int depth, Done done) const;
  void dialDirect(const DialTarget& target, int timeoutMs, Done done) const;
  void dialThrough(const std::string& outbound, const DialTarget& target, int timeoutMs, int depth,
                   Done done) const;

  const Outbounds& m_outbounds;
  const Resolver& m_resolver;
};

// Client side of the upstream handshakes, on an already connected socket.
// Bytes the upstream sent after its answer stay in the socket's input.
void socks5Handshake(Socket::Ptr socket, const std::string& host, uint16_t port, const std::string& username,
                     const std::string& password, int timeoutMs, std::function<void(std::string error)> done);
void httpConnectHandshake(Socket::Ptr socket, const std::string& host, uint16_t port,
                          const std::string& username, const std::string& password, int timeoutMs,
                          std::function<void(std::string error)> done);

}  // namespace zelk::standin
