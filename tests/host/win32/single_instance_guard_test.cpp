#include <windows.h>

#include <thread>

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

}  // namespace
}  // namespace zelk::host::win32
