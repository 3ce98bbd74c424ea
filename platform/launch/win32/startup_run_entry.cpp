#include "platform/launch/win32/startup_run_entry.h"

#include <cstring>
#include <system_error>

#include <windows.h>

namespace zelk::win32 {

namespace {

[[noreturn]] void failStartup(LSTATUS status, const char* what) {
  throw std::system_error(static_cast<int>(status), std::system_category(), what);
}

struct StartupKey {
  HKEY key = nullptr;
  ~StartupKey() {
    if (key) RegCloseKey(key);
  }
};

struct RawValue {
  DWORD type = REG_NONE;
  std::vector<BYTE> data;
};

// One value of an open key; none when it is absent.
std::optional<RawValue> readRaw(HKEY key, const std::wstring& name) {
  RawValue value;
  value.data.resize(256);
  for (;;) {
    DWORD size = static_cast<DWORD>(value.data.size());
    const LSTATUS status =
        RegQueryValueExW(key, name.c_str(), nullptr, &value.type, value.data.data(), &size);
    if (status == ERROR_MORE_DATA) {
      // The value may grow between calls; ask again with the size it reported.
      value.data.resize(static_cast<size_t>(size) + sizeof(wchar_t));
      continue;
    }
    if (status == ERROR_FILE_NOT_FOUND) return std::nullopt;
    if (status != ERROR_SUCCESS) failStartup(status, "read the startup entry");
    value.data.resize(size);
    return value;
  }
}

std::optional<std::wstring> textOf(const std::optional<RawValue>& value) {
  if (!value) return std::nullopt;
  if (value->type != REG_SZ && value->type != REG_EXPAND_SZ && value->type != REG_LINK) return std::nullopt;
  // Stored strings need not end with a terminator; take the characters up to the first one.
  std::wstring text(value->data.size() / sizeof(wchar_t), L'\0');
  std::memcpy(text.data(), value->data.data(), text.size() * sizeof(wchar_t));
  if (const auto end = text.find(L'\0'); end != std::wstring::npos) text.resize(end);
  return text;
}

std::optional<std::vector<std::uint8_t>> bytesOf(const std::optional<RawValue>& value) {
  if (!value || value->type != REG_BINARY) return std::nullopt;
  return std::vector<std::uint8_t>(value->data.begin(), value->data.end());
}

// Opens a key to read; false when it does not exist.
bool openToRead(const std::wstring& path, StartupKey& handle) {
  const LSTATUS status = RegOpenKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, KEY_QUERY_VALUE, &handle.key);
  if (status == ERROR_FILE_NOT_FOUND) return false;
  if (status != ERROR_SUCCESS) failStartup(status, "open the startup key");
  return true;
}

void deleteValue(const std::wstring& path, const std::wstring& name) {
  StartupKey handle;
  LSTATUS status = RegOpenKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, KEY_SET_VALUE, &handle.key);
  if (status == ERROR_FILE_NOT_FOUND) return;
  if (status != ERROR_SUCCESS) failStartup(status, "open the startup key for writing");
  status = RegDeleteValueW(handle.key, name.c_str());
  if (status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND)
    failStartup(status, "delete the startup entry");
}

void writeValue(const std::wstring& path, const std::wstring& name, DWORD type, const BYTE* data,
                DWORD size) {
  StartupKey handle;
  LSTATUS status = RegCreateKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                   KEY_SET_VALUE, nullptr, &handle.key, nullptr);
  if (status != ERROR_SUCCESS) failStartup(status, "open the startup key for writing");
  status = RegSetValueExW(handle.key, name.c_str(), 0, type, data, size);
  if (status != ERROR_SUCCESS) failStartup(status, "write the startup entry");
}

}  // namespace

StartupRunEntry::StartupRunEntry(std::wstring name, std::wstring command, std::wstring runKey,
                                 std::wstring approvedKey)
    : m_name(std::move(name)),
      m_command(std::move(command)),
      m_runKey(std::move(runKey)),
      m_approvedKey(std::move(approvedKey)) {}

bool StartupRunEntry::enable() const {
  writeValue(m_runKey, m_name, REG_SZ, reinterpret_cast<const BYTE*>(m_command.c_str()),
             static_cast<DWORD>((m_command.size() + 1) * sizeof(wchar_t)));
  const BYTE switchedOn[12] = {2};
  writeValue(m_approvedKey, m_name, REG_BINARY, switchedOn, sizeof switchedOn);
  return true;
}

bool StartupRunEntry::disable() const {
  deleteValue(m_runKey, m_name);
  deleteValue(m_approvedKey, m_name);
  return true;
}

bool StartupRunEntry::query() const {
  StartupKey run;
  if (!openToRead(m_runKey, run)) return false;
  if (textOf(readRaw(run.key, m_name)) != m_command) return false;
  StartupKey approved;
  if (!openToRead(m_approvedKey, approved)) return true;
  return startupEntryApproved(bytesOf(readRaw(approved.key, m_name)));
}

StartupEntryValues<std::wstring> StartupRunEntry::read() const {
  StartupEntryValues<std::wstring> values;
  {
    StartupKey run;
    if (!openToRead(m_runKey, run)) failStartup(ERROR_FILE_NOT_FOUND, "open the startup key");
    values.run = textOf(readRaw(run.key, m_name));
  }
  StartupKey approved;
  if (!openToRead(m_approvedKey, approved))
    failStartup(ERROR_FILE_NOT_FOUND, "open the startup approval key");
  values.approved = bytesOf(readRaw(approved.key, m_name));
  return values;
}

}  // namespace zelk::win32
