#pragma once

// The firewall guard's rules and the requests its privileged helper accepts.
// Qt-free: the helper that runs as root links this and nothing else of ours.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zelk::host::posix {

// The one nftables table the guard owns; nothing else is ever touched.
inline constexpr const char* kGuardTable = "zelk_guard";
inline constexpr const char* kGuardFamily = "inet";
// Each mode has a chain of its own, so a listing tells which one is in force.
inline constexpr const char* kUdpGuardChain = "udp_guard";
inline constexpr const char* kKillSwitchChain = "kill_switch";

enum class GuardMode { Udp, BlockAll };

// A request line of the helper: "udp <device>", "all [<device>]", "off"; the
// guards may end with the word "+share" (never a device name: '+' is not
// allowed in one), which also lets the sharing core's marked packets pass.
struct GuardRequest {
  enum class Kind { Udp, BlockAll, Off };
  Kind kind = Kind::Off;
  std::string device;  // empty only for "all" without a device, and "off"
  bool admitSharing = false;
  bool operator==(const GuardRequest&) const = default;
};

inline constexpr const char* kAdmitSharingWord = "+share";

// A device name the rules may quote: 1 to 15 characters of letters, digits,
// '_', '-' and '.', not "." or "..". Stricter than the kernel, so that no name
// can end a quoted string or reach the nft parser as syntax.
bool isGuardDeviceName(std::string_view name);

// Reads one request line (without its line feed); the reason when it is refused.
std::optional<GuardRequest> parseGuardRequest(std::string_view line, std::string* reason = nullptr);

// The request line for an operation; the inverse of parseGuardRequest.
std::string guardRequestLine(const GuardRequest& request);

// One nft transaction that replaces whatever table of ours exists (also one
// edited by hand) with the complete guard: it is applied whole or not at all.
// Packets leaving through loopback or `device`, packets carrying `coreMark`
// (and `sharingMark`, when given) and packets to local, private, link-local
// and multicast ranges pass; the rest of UDP (Udp) or of everything (BlockAll)
// is dropped. `device` must pass isGuardDeviceName, or be empty with BlockAll.
std::string guardRuleset(GuardMode mode, std::string_view device, std::uint32_t coreMark,
                         std::optional<std::uint32_t> sharingMark = std::nullopt);

// One nft transaction that removes our table, present or not.
std::string guardRemovalRuleset();

// The nft transaction for a parsed request; `sharingMark` is used only when
// the request admits the sharing core.
std::string rulesetFor(const GuardRequest& request, std::uint32_t coreMark, std::uint32_t sharingMark);

}  // namespace zelk::host::posix
