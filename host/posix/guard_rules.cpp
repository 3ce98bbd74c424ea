#include "host/posix/guard_rules.h"

#include <cstdio>

namespace zelk::host::posix {

namespace {

constexpr std::size_t kMaxDeviceName = 15;
constexpr std::size_t kMaxRequestLine = 64;

// The ranges that never leave through the uplink to the internet: local,
// private, link-local, multicast and broadcast (DHCP included).
constexpr const char* kOpenIpv4 =
    "0.0.0.0/8, 10.0.0.0/8, 127.0.0.0/8, 169.254.0.0/16, 172.16.0.0/12, 192.168.0.0/16, 224.0.0.0/3";
constexpr const char* kOpenIpv6 = "::1/128, fc00::/7, fe80::/10, ff00::/8";

std::string tableHeader() { return std::string(kGuardFamily) + " " + kGuardTable; }

}  // namespace

bool isGuardDeviceName(std::string_view name) {
  if (name.empty() || name.size() > kMaxDeviceName || name == "." || name == "..") return false;
  for (const char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                    c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

std::optional<GuardRequest> parseGuardRequest(std::string_view line, std::string* reason) {
  const auto refuse = [reason](const char* why) -> std::optional<GuardRequest> {
    if (reason) *reason = why;
    return std::nullopt;
  };
  if (line.size() > kMaxRequestLine) return refuse("request too long");
  // Exactly one space between words: anything else is not a line we wrote.
  std::string_view verb = line;
  std::string_view device;
  bool hasDevice = false;
  if (const auto space = line.find(' '); space != std::string_view::npos) {
    verb = line.substr(0, space);
    device = line.substr(space + 1);
    hasDevice = true;
  }
  GuardRequest request;
  if (verb == "off") {
    if (hasDevice) return refuse("\"off\" takes no argument");
    request.kind = GuardRequest::Kind::Off;
    return request;
  }
  if (verb == "udp") {
    request.kind = GuardRequest::Kind::Udp;
    if (!hasDevice) return refuse("\"udp\" needs a device");
  } else if (verb == "all") {
    request.kind = GuardRequest::Kind::BlockAll;
  } else {
    return refuse("unknown request");
  }
  if (hasDevice && !isGuardDeviceName(device)) return refuse("invalid device name");
  request.device = std::string(device);
  return request;
}

std::string guardRequestLine(const GuardRequest& request) {
  switch (request.kind) {
    case GuardRequest::Kind::Off:
      return "off";
    case GuardRequest::Kind::Udp:
      return "udp " + request.device;
    case GuardRequest::Kind::BlockAll:
      return request.device.empty() ? std::string("all") : "all " + request.device;
  }
  return "off";
}

std::string guardRemovalRuleset() {
  // "add table" first makes the delete succeed when no table exists.
  return "add table " + tableHeader() + "\ndelete table " + tableHeader() + "\n";
}

std::string guardRuleset(GuardMode mode, std::string_view device, std::uint32_t coreMark) {
  char mark[16];
  std::snprintf(mark, sizeof mark, "0x%08x", coreMark);
  const bool blockAll = mode == GuardMode::BlockAll;
  std::string out = guardRemovalRuleset();
  out += "table " + tableHeader() + " {\n";
  out += std::string("\tchain ") + (blockAll ? kKillSwitchChain : kUdpGuardChain) + " {\n";
  out += "\t\ttype filter hook output priority filter; policy accept;\n";
  out += "\t\toifname \"lo\" accept\n";
  out += std::string("\t\tmeta mark ") + mark + " accept\n";
  if (!device.empty()) out += "\t\toifname \"" + std::string(device) + "\" accept\n";
  out += std::string("\t\tip daddr { ") + kOpenIpv4 + " } accept\n";
  out += std::string("\t\tip6 daddr { ") + kOpenIpv6 + " } accept\n";
  out += blockAll ? "\t\tdrop\n" : "\t\tmeta l4proto udp drop\n";
  out += "\t}\n}\n";
  return out;
}

std::string rulesetFor(const GuardRequest& request, std::uint32_t coreMark) {
  switch (request.kind) {
    case GuardRequest::Kind::Off:
      return guardRemovalRuleset();
    case GuardRequest::Kind::Udp:
      return guardRuleset(GuardMode::Udp, request.device, coreMark);
    case GuardRequest::Kind::BlockAll:
      return guardRuleset(GuardMode::BlockAll, request.device, coreMark);
  }
  return guardRemovalRuleset();
}

}  // namespace zelk::host::posix
