#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>

#include "tools/core/win32/stop_requests.h"

namespace zelk::standin::sys {
namespace {

std::atomic<int> g_stops{0};
void countStop() { ++g_stops; }

// Takes every waiting message as an event loop does.
void drainQueue() {
  MSG msg;
  while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
}

TEST(StopRequestsTest, AWmCloseToTheThreadAsQProcessTerminateSendsItIsAStop) {
  ASSERT_TRUE(watchStopRequests(countStop));
  g_stops = 0;
  // Other thread messages are not a stop.
  ASSERT_TRUE(PostThreadMessageW(GetCurrentThreadId(), WM_USER + 7, 0, 0));
  drainQueue();
  EXPECT_EQ(g_stops, 0);
  // QProcess::terminate() posts WM_CLOSE to the program's main thread, which
  // has no window of its own to receive it.
  ASSERT_TRUE(PostThreadMessageW(GetCurrentThreadId(), WM_CLOSE, 0, 0));
  drainQueue();
  EXPECT_EQ(g_stops, 1);
}

}  // namespace
}  // namespace zelk::standin::sys
