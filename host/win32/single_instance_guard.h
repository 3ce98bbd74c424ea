#pragma once

#include <windows.h>

#include <cstdint>
#include <functional>
#include <string>

namespace zelk::host::win32 {

// "Local\Zelk.Desktop." and the current user's SID in its string form: copies
// of other users and of other log-on sessions never see each other. Empty when
// any step fails.
std::wstring instanceMutexName();

// Creates the instance mutex, owned, or opens the running copy's (then
// ERROR_ALREADY_EXISTS); null with the system's error otherwise. A new mutex
// lets the same user open it at any integrity level: after the relaunch with
// administrator rights the running copy is elevated, and a normal start must
// still find it, wait for it and hand over to it.
HANDLE createInstanceMutex(const std::wstring& name);

// Sends "Zelk.Desktop.Activate" to the running copy's top-level window (found
// by its class, also while hidden) after letting it take the foreground; true
// when the window took the message in time, whatever it answered.
bool activateRunningCopy();

// One running copy per user, held by a named mutex from start to the very end.
class SingleInstanceGuard {
 public:
  struct Timing {
    std::uint64_t totalMs = 15'000;
    DWORD pauseMs = 100;
  };
  enum class Outcome { Acquired, Activated, Unavailable, TimedOut };

  using MakeMutex = std::function<HANDLE(const std::wstring& name)>;

  // `activate` asks the running copy to show itself; true when it did.
  // `makeMutex` behaves as `createInstanceMutex`, also in its last error.
  explicit SingleInstanceGuard(std::function<bool()> activate = activateRunningCopy,
                               MakeMutex makeMutex = createInstanceMutex)
      : m_activate(std::move(activate)), m_makeMutex(std::move(makeMutex)) {}
  ~SingleInstanceGuard() { release(); }
  SingleInstanceGuard(const SingleInstanceGuard&) = delete;
  SingleInstanceGuard& operator=(const SingleInstanceGuard&) = delete;

  // Takes the mutex; otherwise (unless waitOnly) activates the running copy,
  // polling until `timing.totalMs` has passed. In wait-only mode the running
  // copy is never disturbed: the new one only waits for it to end. A mutex
  // out of this copy's reach (ERROR_ACCESS_DENIED) is a running copy's too.
  Outcome acquire(bool waitOnly, Timing timing);
  Outcome acquire(bool waitOnly) { return acquire(waitOnly, Timing{}); }
  void release();
  bool owned() const { return m_owned; }

 private:
  enum class Open { Created, Running, Failed };
  Open open(const std::wstring& name);

  std::function<bool()> m_activate;
  MakeMutex m_makeMutex;
  HANDLE m_mutex = nullptr;
  bool m_owned = false;
};

}  // namespace zelk::host::win32
