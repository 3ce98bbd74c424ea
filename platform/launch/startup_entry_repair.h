#pragma once

// Qt-free: the Windows registry layer and the Linux autostart layer share it.

#include <cstdint>
#include <optional>
#include <vector>

namespace zelk {

// Whether the approved value (the start-up manager's switch) leaves the entry
// on: absent, empty, or bit 0 of its first byte clear.
inline bool startupEntryApproved(const std::optional<std::vector<std::uint8_t>>& approved) {
  return !approved || approved->empty() || ((*approved)[0] & 1U) == 0;
}

// An entry of the older form (the executable path without quotes) that the
// user has not switched off may be rewritten in the current form. The path is
// compared character for character: another letter case is another entry.
template <typename String>
bool canRepairLegacyStartupEntry(const std::optional<String>& run, const String& path,
                                 const std::optional<std::vector<std::uint8_t>>& approved) {
  return run.has_value() && *run == path && startupEntryApproved(approved);
}

}  // namespace zelk
