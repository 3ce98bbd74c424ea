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

namespace zelk {

// The entry's raw values as the repair rule reads them.
template <typename String>
struct StartupEntryValues {
  std::optional<String> run;
  std::optional<std::vector<std::uint8_t>> approved;
};

// Whether the login entry is on, repairing an entry of the older form first:
// the facility's query (its failure reaches the caller); when that says no,
// the raw values, and for an entry that may be repaired the facility's enable
// (which writes the current form, switched on) and a second query. Every
// failure after the first query reads as "off".
template <typename String, typename Query, typename Read, typename Enable>
bool startupEntryEnabledAfterRepair(Query query, Read readValues, Enable enable,
                                    const String& executablePath) {
  if (query()) return true;
  try {
    const StartupEntryValues<String> values = readValues();
    if (!canRepairLegacyStartupEntry(values.run, executablePath, values.approved)) return false;
    if (!enable()) return false;
    return query();
  } catch (...) {
    return false;
  }
}

}  // namespace zelk
