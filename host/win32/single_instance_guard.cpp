#include "host/win32/single_instance_guard.h"

#include <sddl.h>

#include <vector>

namespace zelk::host::win32 {

std::wstring instanceMutexName() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<BYTE> buffer(size);
  const BOOL ok = size > 0 && GetTokenInformation(token, TokenUser, buffer.data(), size, &size);
  CloseHandle(token);
  if (!ok) return {};
  wchar_t* sid = nullptr;
  if (!ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &sid)) return {};
  std::wstring name = L"Local\\Zelk.Desktop." + std::wstring(sid);
  LocalFree(sid);
  return name;
}

bool activateRunningCopy() {
  static const UINT activateMessage = RegisterWindowMessageW(L"Zelk.Desktop.Activate");
  HWND window = FindWindowW(L"ZELK_RUNNER_WIN32_WINDOW", nullptr);
  if (window == nullptr || activateMessage == 0) return false;
  DWORD processId = 0;
  GetWindowThreadProcessId(window, &processId);
  AllowSetForegroundWindow(processId);
  DWORD_PTR answer = 0;
  return SendMessageTimeoutW(window, activateMessage, 0, 0, SMTO_ABORTIFHUNG, 2000, &answer) != 0;
}

SingleInstanceGuard::Outcome SingleInstanceGuard::acquire(bool waitOnly, Timing timing) {
  const std::wstring name = instanceMutexName();
  if (!name.empty()) m_mutex = CreateMutexW(nullptr, TRUE, name.c_str());
  if (m_mutex == nullptr) return Outcome::Unavailable;
  if (GetLastError() != ERROR_ALREADY_EXISTS) {
    m_owned = true;
    return Outcome::Acquired;
  }
  const ULONGLONG deadline = GetTickCount64() + timing.totalMs;
  while (GetTickCount64() < deadline) {
    // An abandoned mutex (the other copy crashed) counts as free.
    const DWORD wait = WaitForSingleObject(m_mutex, 0);
    if (wait == WAIT_OBJECT_0 || wait == WAIT_ABANDONED) {
      m_owned = true;
      return Outcome::Acquired;
    }
    if (!waitOnly && m_activate && m_activate()) return Outcome::Activated;
    Sleep(timing.pauseMs);
  }
  return Outcome::TimedOut;
}

void SingleInstanceGuard::release() {
  if (m_owned) ReleaseMutex(m_mutex);
  m_owned = false;
  if (m_mutex != nullptr) CloseHandle(m_mutex);
  m_mutex = nullptr;
}

}  // namespace zelk::host::win32
