#include "platform/win32/registry_proxy_settings.h"

#include <cstring>
#include <system_error>
#include <vector>

#include <windows.h>
#include <wininet.h>

namespace zelk::win32 {

namespace {

[[noreturn]] void fail(LSTATUS status, const char* what) {
  throw std::system_error(static_cast<int>(status), std::system_category(), what);
}

struct KeyHandle {
  HKEY key = nullptr;
  ~KeyHandle() {
    if (key) RegCloseKey(key);
  }
};

}  // namespace

RegistryProxySettings::RegistryProxySettings(std::wstring keyPath) : m_keyPath(std::move(keyPath)) {}

RegistryValue RegistryProxySettings::read(const std::wstring& name) const {
  KeyHandle handle;
  LSTATUS status = RegOpenKeyExW(HKEY_CURRENT_USER, m_keyPath.c_str(), 0, KEY_READ, &handle.key);
  if (status == ERROR_FILE_NOT_FOUND) return {};
  if (status != ERROR_SUCCESS) fail(status, "open proxy settings key");

  std::vector<BYTE> data(256);
  DWORD type = 0;
  for (;;) {
    DWORD size = static_cast<DWORD>(data.size());
    status = RegQueryValueExW(handle.key, name.c_str(), nullptr, &type, data.data(), &size);
    if (status == ERROR_MORE_DATA) {
      // The value may grow between calls; ask again with the size it reported.
      data.resize(static_cast<size_t>(size) + sizeof(wchar_t));
      continue;
    }
    if (status == ERROR_FILE_NOT_FOUND) return {};
    if (status != ERROR_SUCCESS) fail(status, "read proxy setting");
    data.resize(size);
    break;
  }

  if (type == REG_DWORD && data.size() == sizeof(DWORD)) {
    DWORD number = 0;
    memcpy(&number, data.data(), sizeof number);
    return static_cast<std::uint32_t>(number);
  }
  // Some tools store these texts as REG_EXPAND_SZ; read as absent, the saved
  // state would delete the user's value on restore. The text is kept as stored.
  if (type == REG_SZ || type == REG_EXPAND_SZ) {
    // Stored strings need not end with a terminator; take the characters up to the first one.
    std::wstring text(data.size() / sizeof(wchar_t), L'\0');
    memcpy(text.data(), data.data(), text.size() * sizeof(wchar_t));
    if (auto end = text.find(L'\0'); end != std::wstring::npos) text.resize(end);
    return text;
  }
  return {};
}

void RegistryProxySettings::write(const std::wstring& name, const RegistryValue& value) const {
  KeyHandle handle;
  LSTATUS status = RegCreateKeyExW(HKEY_CURRENT_USER, m_keyPath.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                   KEY_ALL_ACCESS, nullptr, &handle.key, nullptr);
  if (status != ERROR_SUCCESS) fail(status, "open proxy settings key for writing");

  if (const auto* number = std::get_if<std::uint32_t>(&value)) {
    const DWORD dword = *number;
    status = RegSetValueExW(handle.key, name.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&dword),
                            sizeof dword);
  } else if (const auto* text = std::get_if<std::wstring>(&value)) {
    const DWORD bytes = static_cast<DWORD>((text->size() + 1) * sizeof(wchar_t));
    status = RegSetValueExW(handle.key, name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(text->c_str()),
                            bytes);
  } else {
    status = RegDeleteValueW(handle.key, name.c_str());
    if (status == ERROR_FILE_NOT_FOUND) status = ERROR_SUCCESS;
  }
  if (status != ERROR_SUCCESS) fail(status, "write proxy setting");
}

void RegistryProxySettings::notify() {
  InternetSetOptionW(nullptr, INTERNET_OPTION_SETTINGS_CHANGED, nullptr, 0);
  InternetSetOptionW(nullptr, INTERNET_OPTION_REFRESH, nullptr, 0);
}

}  // namespace zelk::win32
