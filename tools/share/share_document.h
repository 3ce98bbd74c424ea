#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tools/core/net_util.h"
#include "tools/share/share_wire.h"

namespace zelk::share {

// Which address families a name may resolve to.
enum class Family { Any, V4, V6 };

struct Inbound {
  std::string tag;
  std::string listen;
  uint16_t port = 0;
  Destination target;  // dokodemo-door: every connection goes here
};

struct Outbound {
  enum class Kind { Freedom, Blackhole, Dns, Vless };
  Kind kind = Kind::Freedom;
  std::string tag;
  std::string interfaceName;  // sockopt.interface: leave only through this device
  Family family = Family::Any;
  std::optional<std::pair<std::string, uint16_t>> redirect;
  // vless
  std::string server;
  uint16_t serverPort = 0;
  Uuid account{};
  std::string reverseTag;  // set: this account carries the tunnel whose streams arrive under the tag
  // streamSettings.security as the document asks for it; "none" when absent.
  std::string security = "none";
};

struct PortRange {
  uint16_t first = 0;
  uint16_t last = 0;
};

struct Rule {
  std::vector<std::string> inboundTags;
  std::optional<Network> network;  // unset: both
  std::vector<PortRange> ports;
  std::vector<std::string> fullDomains;  // lower case
  std::vector<standin::Cidr> ips;
  std::string outboundTag;
};

struct ShareDocument {
  std::vector<Inbound> inbounds;
  std::vector<Outbound> outbounds;
  std::vector<Rule> rules;
  std::vector<std::string> resolvers;  // DoH addresses
  Family resolverFamily = Family::Any;

  const Outbound* outbound(const std::string& tag) const;
};

// Reads the document; the error names the first thing it cannot use.
std::optional<ShareDocument> parseShareDocument(const nlohmann::json& document, std::string* error);

// The exit code of a core that refuses its document rather than send an
// account where anyone on the way could read it.
inline constexpr int kRefusedDocumentExit = 78;

// Why serving the document would put an account on the wire in clear: an
// outbound asks for a transport security this core does not implement
// (Reality, TLS), or for none towards a server that is not on this machine.
// Empty when every outbound is safe to dial. `plainAnywhere` lifts the
// loopback condition for the tests' build, whose servers live in network
// namespaces of their own.
std::string refusedSecurity(const ShareDocument& document, bool plainAnywhere = false);

// What a connection is matched on. `ip` is the destination's address: the
// literal, or what the name resolved to once an address rule needed it.
struct RouteQuery {
  std::string inboundTag;
  Destination destination;
  std::optional<standin::IpAddress> ip;
};

enum class RouteStep { Matched, NeedsAddress };
struct RouteResult {
  RouteStep step = RouteStep::Matched;
  std::string outboundTag;  // empty: no rule matched (the first outbound serves)
};
// The first matching rule. A name meets a rule with address conditions only
// after it was resolved: the answer is NeedsAddress until `ip` is set.
RouteResult route(const ShareDocument& document, const RouteQuery& query);

// A host literal as the kernel would read it: "3232237588", "0xc0a80814" and
// "192.168.2" are addresses too and must meet the address rules as such.
std::optional<standin::IpAddress> hostAddress(const std::string& host);

}  // namespace zelk::share
