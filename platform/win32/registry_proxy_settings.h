#pragma once

#include <cstdint>
#include <string>
#include <variant>

namespace zelk::win32 {

// A value of the current user's proxy settings: absent, a REG_DWORD or a text
// (REG_SZ, or REG_EXPAND_SZ read as stored).
using RegistryValue = std::variant<std::monostate, std::uint32_t, std::wstring>;

// The current user's Internet Settings key, where WinINet keeps the proxy.
inline constexpr wchar_t kInternetSettingsKey[] =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";

// Reads and writes single values under one HKEY_CURRENT_USER key. The key is
// opened for each value and closed again, so another program's changes are
// always seen. Failures throw std::system_error with the Windows error code.
class RegistryProxySettings {
 public:
  explicit RegistryProxySettings(std::wstring keyPath = kInternetSettingsKey);

  // Absent for a missing key or value and for any type but REG_DWORD, REG_SZ
  // and REG_EXPAND_SZ.
  RegistryValue read(const std::wstring& name) const;
  // A number creates or replaces a REG_DWORD, a text a REG_SZ; absent deletes the value.
  void write(const std::wstring& name, const RegistryValue& value) const;
  // Tells WinINet the settings changed and makes it reload them. Results are
  // ignored: Wine refuses the refresh without a handle although Windows takes it.
  static void notify();

  const std::wstring& keyPath() const { return m_keyPath; }

 private:
  std::wstring m_keyPath;
};

}  // namespace zelk::win32
