#include "host/posix/guard_rules.h"

#include <cstdio>
#include <vector>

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

std::string markText(std::uint32_t mark) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08x", mark);
  return text;
}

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
  std::vector<std::string_view> words;
  for (std::size_t start = 0;;) {
    const std::size_t space = line.find(' ', start);
    words.push_back(
        line.substr(start, space == std::string_view::npos ? std::string_view::npos : space - start));
    if (space == std::string_view::npos) break;
    start = space + 1;
  }
  GuardRequest request;
  const std::string_view verb = words.front();
  if (verb == "off") {
    if (words.size() > 1) return refuse("\"off\" takes no argument");
    request.kind = GuardRequest::Kind::Off;
    return request;
  }
  if (verb == "udp") {
    request.kind = GuardRequest::Kind::Udp;
  } else if (verb == "all") {
    request.kind = GuardRequest::Kind::BlockAll;
  } else {
    return refuse("unknown request");
  }
  std::size_t next = 1;
  if (next < words.size() && words[next] != kAdmitSharingWord) {
    if (!isGuardDeviceName(words[next])) return refuse("invalid device name");
    request.device = std::string(words[next]);
    ++next;
  }
  if (next < words.size() && words[next] == kAdmitSharingWord) {
    request.admitSharing = true;
    ++next;
  }
  if (next < words.size()) return refuse("too many words");
  if (request.kind == GuardRequest::Kind::Udp && request.device.empty())
    return refuse("\"udp\" needs a device");
  return request;
}

std::string guardRequestLine(const GuardRequest& request) {
  std::string line;
  switch (request.kind) {
    case GuardRequest::Kind::Off:
      return "off";
    case GuardRequest::Kind::Udp:
      line = "udp";
      break;
    case GuardRequest::Kind::BlockAll:
      line = "all";
      break;
  }
  if (!request.device.empty()) line += " " + request.device;
  if (request.admitSharing) line += std::string(" ") + kAdmitSharingWord;
  return line;
}

std::string guardRemovalRuleset() {
  // "add table" first makes the delete succeed when no table exists.
  return "add table " + tableHeader() + "\ndelete table " + tableHeader() + "\n";
}

std::string guardRuleset(GuardMode mode, std::string_view device, std::uint32_t coreMark,
                         std::optional<std::uint32_t> sharingMark) {
  const bool blockAll = mode == GuardMode::BlockAll;
  std::string out = guardRemovalRuleset();
  out += "table " + tableHeader() + " {\n";
  out += std::string("\tchain ") + (blockAll ? kKillSwitchChain : kUdpGuardChain) + " {\n";
  out += "\t\ttype filter hook output priority filter; policy accept;\n";
  out += "\t\toifname \"lo\" accept\n";
  out += "\t\tmeta mark " + markText(coreMark) + " accept\n";
  if (sharingMark) out += "\t\tmeta mark " + markText(*sharingMark) + " accept\n";
  if (!device.empty()) out += "\t\toifname \"" + std::string(device) + "\" accept\n";
  out += std::string("\t\tip daddr { ") + kOpenIpv4 + " } accept\n";
  out += std::string("\t\tip6 daddr { ") + kOpenIpv6 + " } accept\n";
  out += blockAll ? "\t\tdrop\n" : "\t\tmeta l4proto udp drop\n";
  out += "\t}\n}\n";
  return out;
}

std::string rulesetFor(const GuardRequest& request, std::uint32_t coreMark, std::uint32_t sharingMark) {
  const std::optional<std::uint32_t> sharing =
      request.admitSharing ? std::optional<std::uint32_t>(sharingMark) : std::nullopt;
  switch (request.kind) {
    case GuardRequest::Kind::Off:
      return guardRemovalRuleset();
    case GuardRequest::Kind::Udp:
      return guardRuleset(GuardMode::Udp, request.device, coreMark, sharing);
    case GuardRequest::Kind::BlockAll:
      return guardRuleset(GuardMode::BlockAll, request.device, coreMark, sharing);
  }
  return guardRemovalRuleset();
}

}  // namespace zelk::host::posix
