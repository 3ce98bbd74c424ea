#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "host/win32/single_instance_guard.h"

namespace zelk::host::win32 {
namespace {

using Outcome = SingleInstanceGuard::Outcome;

// A mutex belongs to a thread, so a second copy is played by another thread.
template <typename F>
auto onOtherThread(F f) {
  decltype(f()) result{};
  std::thread([&]() { result = f(); }).join();
  return result;
}

TEST(SingleInstanceGuard, NameCarriesTheUsersSid) {
  const std::wstring name = instanceMutexName();
  EXPECT_EQ(name.rfind(L"Local\\Zelk.Desktop.S-1-5-", 0), 0u);
}

TEST(SingleInstanceGuard, SecondCopyActivatesOrWaits) {
  SingleInstanceGuard first([]() { return false; });
  ASSERT_EQ(first.acquire(false), Outcome::Acquired);

  int activations = 0;
  EXPECT_EQ(onOtherThread([&]() {
              SingleInstanceGuard second([&]() { return ++activations >= 3; });
              return second.acquire(false, {2000, 10});
            }),
            Outcome::Activated);
  EXPECT_EQ(activations, 3) << "keeps trying until the running copy answers";

  // Wait-only never activates: it times out while the first copy runs...
  EXPECT_EQ(onOtherThread([&]() {
              SingleInstanceGuard waiting([&]() { return ++activations, true; });
              return waiting.acquire(true, {200, 10});
            }),
            Outcome::TimedOut);
  EXPECT_EQ(activations, 3);

  // ...and takes over once it has ended.
  first.release();
  EXPECT_EQ(onOtherThread([]() {
              SingleInstanceGuard next([]() { return false; });
              const Outcome outcome = next.acquire(true, {2000, 10});
              next.release();
              return outcome;
            }),
            Outcome::Acquired);
}

TEST(SingleInstanceGuard, CrashedOwnerCountsAsEnded) {
  // A thread that ends while owning the mutex abandons it, as a crashed copy does.
  onOtherThread([]() {
    CreateMutexW(nullptr, TRUE, instanceMutexName().c_str());
    return 0;
  });
  SingleInstanceGuard next([]() { return false; });
  EXPECT_EQ(next.acquire(true, {2000, 10}), Outcome::Acquired);
}

struct Ace {
  BYTE type = 0;
  ACCESS_MASK mask = 0;
  std::wstring sid;
  bool operator==(const Ace&) const = default;
};

void PrintTo(const Ace& ace, std::ostream* out) {
  *out << "{type " << int(ace.type) << ", mask 0x" << std::hex << ace.mask << std::dec << ", "
       << std::string(ace.sid.begin(), ace.sid.end()) << "}";
}

// Access-allowed and mandatory-label entries share one layout: header,
// mask, SID.
std::vector<Ace> entriesOf(PACL list) {
  std::vector<Ace> entries;
  for (DWORD i = 0; list != nullptr && i < list->AceCount; ++i) {
    void* entry = nullptr;
    if (!GetAce(list, i, &entry)) continue;
    const auto* allowed = static_cast<const ACCESS_ALLOWED_ACE*>(entry);
    wchar_t* sid = nullptr;
    ConvertSidToStringSidW(const_cast<DWORD*>(&allowed->SidStart), &sid);
    entries.push_back({allowed->Header.AceType, allowed->Mask, sid != nullptr ? sid : L""});
    LocalFree(sid);
  }
  return entries;
}

TEST(SingleInstanceGuard, ItsMutexLetsTheSameUserInAtAnyIntegrityLevel) {
  const std::wstring name = L"Local\\Zelk.Test." + std::to_wstring(GetCurrentProcessId());
  const HANDLE mutex = createInstanceMutex(name);
  ASSERT_NE(mutex, nullptr) << GetLastError();
  PACL access = nullptr;
  PACL label = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  ASSERT_EQ(GetSecurityInfo(mutex, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION | LABEL_SECURITY_INFORMATION,
                            nullptr, nullptr, &access, &label, &descriptor),
            ERROR_SUCCESS);
  const std::wstring user = instanceMutexName().substr(std::wstring(L"Local\\Zelk.Desktop.").size());
  EXPECT_EQ(entriesOf(access), (std::vector<Ace>{{ACCESS_ALLOWED_ACE_TYPE, MUTEX_ALL_ACCESS, user}}))
      << "the user alone, with the rights an open of the existing mutex asks for";
  EXPECT_EQ(entriesOf(label), (std::vector<Ace>{{SYSTEM_MANDATORY_LABEL_ACE_TYPE,
                                                 SYSTEM_MANDATORY_LABEL_NO_WRITE_UP, L"S-1-16-4096"}}))
      << "Low, so an elevated copy's mutex is no longer out of a normal start's reach";
  LocalFree(descriptor);
  CloseHandle(mutex);
}

// The running copy's mutex out of reach (ERROR_ACCESS_DENIED: an elevated
// copy whose descriptor admits administrators only) still means a copy runs.
TEST(SingleInstanceGuard, AMutexOutOfReachIsARunningCopy) {
  constexpr int kAlways = 1'000'000;
  const struct {
    const char* name;
    DWORD error;
    int failures;
    bool waitOnly;
    Outcome expected;
  } cases[] = {
      {"a start activates the unreachable copy", ERROR_ACCESS_DENIED, kAlways, false, Outcome::Activated},
      {"a restart takes over once it has ended", ERROR_ACCESS_DENIED, 3, true, Outcome::Acquired},
      {"a restart gives up when it never ends", ERROR_ACCESS_DENIED, kAlways, true, Outcome::TimedOut},
      {"any other failure is no copy at all", ERROR_NOT_ENOUGH_MEMORY, kAlways, false, Outcome::Unavailable},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    int failures = row.failures;
    int activations = 0;
    SingleInstanceGuard guard([&]() { return ++activations, true; },
                              [&](const std::wstring& name) -> HANDLE {
                                if (failures == 0) return createInstanceMutex(name);
                                --failures;
                                SetLastError(row.error);
                                return nullptr;
                              });
    EXPECT_EQ(guard.acquire(row.waitOnly, {300, 10}), row.expected);
    EXPECT_EQ(guard.owned(), row.expected == Outcome::Acquired);
    EXPECT_EQ(activations, row.expected == Outcome::Activated ? 1 : 0);
    if (row.failures != kAlways) {
      EXPECT_EQ(failures, 0) << "asked again until the copy had gone";
    }
  }
}

}  // namespace
}  // namespace zelk::host::win32
