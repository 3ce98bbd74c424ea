#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/launch/startup_entry_repair.h"

namespace zelk::win32 {

inline constexpr wchar_t kRunKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
inline constexpr wchar_t kStartupApprovedRunKey[] =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\StartupApproved\\Run";

// The login entry of the current user: the Run value `name` (the command
// Windows runs at sign-in) and the start-up manager's value of the same name
// beside it (bit 0 of the first byte set: switched off by the user). Every
// failure of the registry throws std::system_error with the Windows code.
class StartupRunEntry {
 public:
  StartupRunEntry(std::wstring name, std::wstring command, std::wstring runKey = kRunKey,
                  std::wstring approvedKey = kStartupApprovedRunKey);

  // Writes the command as REG_SZ and the switch as 12 bytes [2, 0, ...] (on).
  bool enable() const;
  // Deletes both values where present.
  bool disable() const;
  // The Run value equals the command exactly and the switch is absent, empty
  // or on. Missing keys or values read as off.
  bool query() const;
  // The raw values: the Run value as text (REG_SZ, REG_EXPAND_SZ unexpanded,
  // REG_LINK; another type counts as absent) and the switch as bytes (only
  // REG_BINARY). A missing key is a failure.
  StartupEntryValues<std::wstring> read() const;

 private:
  std::wstring m_name;
  std::wstring m_command;
  std::wstring m_runKey;
  std::wstring m_approvedKey;
};

}  // namespace zelk::win32
