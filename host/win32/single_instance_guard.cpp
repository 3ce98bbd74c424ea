#include "host/win32/single_instance_guard.h"

#include <sddl.h>

#include <vector>

namespace zelk::host::win32 {
namespace {

// The current user's SID in its string form; empty when any step fails. An
// elevated token carries the same user SID as the user's normal one.
std::wstring currentUserSid() {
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
  std::wstring text(sid);
  LocalFree(sid);
  return text;
}

static_assert(MUTEX_ALL_ACCESS == 0x1F0001, "the descriptor below grants these rights");

}  // namespace

std::wstring instanceMutexName() {
  const std::wstring sid = currentUserSid();
  return sid.empty() ? std::wstring() : L"Local\\Zelk.Desktop." + sid;
}

HANDLE createInstanceMutex(const std::wstring& name) {
  const std::wstring sid = currentUserSid();
  if (sid.empty()) return nullptr;
  // An elevated copy's default descriptor admits administrators only and
  // carries a High label: a normal start of the same user then got
  // ERROR_ACCESS_DENIED. Here the user alone has every right (opening an
  // existing mutex asks for all of them), and the Low label (no write up)
  // lets every copy of theirs open it, elevated or not.
  const std::wstring text = L"D:P(A;;0x1f0001;;;" + sid + L")S:(ML;;NW;;;LW)";
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(text.c_str(), SDDL_REVISION_1, &descriptor,
                                                            nullptr)) {
    return nullptr;
  }
  SECURITY_ATTRIBUTES attributes{sizeof(attributes), descriptor, FALSE};
  HANDLE mutex = CreateMutexW(&attributes, TRUE, name.c_str());
  const DWORD error = GetLastError();
  LocalFree(descriptor);
  SetLastError(error);
  return mutex;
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

SingleInstanceGuard::Open SingleInstanceGuard::open(const std::wstring& name) {
  m_mutex = m_makeMutex(name);
  const DWORD error = GetLastError();
  if (m_mutex != nullptr) return error == ERROR_ALREADY_EXISTS ? Open::Running : Open::Created;
  // A copy whose mutex keeps this one out (an elevated copy of an earlier
  // version) runs all the same: it is activated or waited for like any other.
  return error == ERROR_ACCESS_DENIED ? Open::Running : Open::Failed;
}

SingleInstanceGuard::Outcome SingleInstanceGuard::acquire(bool waitOnly, Timing timing) {
  const std::wstring name = instanceMutexName();
  const Open opened = name.empty() ? Open::Failed : open(name);
  if (opened == Open::Failed) return Outcome::Unavailable;
  if (opened == Open::Created) {
    m_owned = true;
    return Outcome::Acquired;
  }
  const ULONGLONG deadline = GetTickCount64() + timing.totalMs;
  while (GetTickCount64() < deadline) {
    // Out of reach, the other copy's mutex can only be seen to go: this one
    // then creates it anew.
    if (m_mutex == nullptr && open(name) == Open::Created) {
      m_owned = true;
      return Outcome::Acquired;
    }
    // An abandoned mutex (the other copy crashed) counts as free.
    const DWORD wait = m_mutex != nullptr ? WaitForSingleObject(m_mutex, 0) : WAIT_TIMEOUT;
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
