/*
 * Exercises the async building blocks without real delays: tests complete SharedResult gates or
 * advance a FakeClock by hand, then check at once what has run. Small coroutines that wait on a
 * gate stand in for work, and SharedResult::run turns them into results that can be inspected.
 * Only the long completion chain and the worker delivery bring in the event loop helpers.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>
#include <vector>

#include <QPromise>
#include <QThread>

#include "core/base/coalescer.h"
#include "core/base/fake_clock.h"
#include "core/base/generation.h"
#include "core/base/serial_chain.h"
#include "core/base/shared_result.h"
#include "core/base/state.h"
#include "core/base/timeout.h"
#include "core/base/worker_delivery.h"
#include "tests/support/task_runner.h"

using namespace zelk;
using namespace std::chrono_literals;

namespace {

// The source is taken by value so the coroutine frame keeps its own handle; copies share one
// state, which is why completing the test's handle resumes this.
QCoro::Task<int> addOne(SharedResult<int> source) { co_return (co_await source) + 1; }

// The log is a plain pointer and must outlive the suspended coroutine.
QCoro::Task<> waitAndLog(SharedResult<> gate, std::vector<int>* log, int id) {
  co_await gate;
  log->push_back(id);
}

// Throws only after the gate opens, so the failure comes from a job that had already been started
// and waited on.
QCoro::Task<> failAfter(SharedResult<> gate) {
  co_await gate;
  throw std::runtime_error("step failed");
}

}  // namespace

TEST(SharedResult, EveryWaiterSeesTheOneValueInOrder) {
  SharedResult<int> source;
  auto a = SharedResult<int>::run(addOne(source));
  auto b = SharedResult<int>::run(addOne(source));
  EXPECT_FALSE(a.isDone());
  source.complete(41);
  source.complete(7);  // a second completion is ignored
  // No event loop has run since complete(), so both waiters were resumed inside that call.
  ASSERT_TRUE(a.isDone() && b.isDone());
  EXPECT_EQ(a.get(), 42);
  EXPECT_EQ(b.get(), 42);
}

TEST(SharedResult, ErrorReachesEveryWaiter) {
  SharedResult<int> source;
  auto a = SharedResult<int>::run(addOne(source));
  // The exception is rethrown at addOne's co_await and leaves the coroutine from there, which
  // makes a fail as well.
  source.fail(std::make_exception_ptr(std::runtime_error("boom")));
  ASSERT_TRUE(a.isFailed());
  EXPECT_THROW(a.get(), std::runtime_error);
}

TEST(SharedResult, LongChainsOfInlineCompletionsDoNotGrowTheStack) {
  // 50,000 waiters each completing the next would overflow the stack if resumed inline.
  std::vector<SharedResult<>> gates(50000);
  std::vector<SharedResult<>> done;
  std::vector<int> log;
  for (size_t i = 1; i < gates.size(); ++i) {
    // Gate 0 completes gate 1, and so on up to gate 49,999. The capture copies the handle, and
    // mutable lets complete() be called on that copy.
    gates[i - 1].onDone([g = gates[i]]() mutable { g.complete(); });
  }
  gates.front().complete();
  test::settle(gates.back());
  EXPECT_TRUE(gates.back().isDone());
}

TEST(SerialChain, RunsInOrderAndAFailureDoesNotBreakTheChain) {
  SerialChain chain;
  std::vector<int> log;
  SharedResult<> gate1, gate2, gate3;
  auto r1 = chain.run([&] { return waitAndLog(gate1, &log, 1); });
  auto r2 = chain.run([&] { return failAfter(gate2); });
  auto r3 = chain.run([&] { return waitAndLog(gate3, &log, 3); });
  // The gates open in reverse order, so a chain that started jobs side by side would log 3 before
  // 1.
  gate3.complete();  // ready early, but must wait for the jobs before it
  gate2.complete();
  EXPECT_TRUE(log.empty());
  gate1.complete();
  // Opening gate1 lets the whole chain run within that call: job 1 logs, job 2 throws at once
  // because gate2 is already open, and job 3 logs.
  EXPECT_EQ(log, (std::vector<int>{1, 3}));
  EXPECT_TRUE(r1.isDone() && !r1.isFailed());
  EXPECT_TRUE(r2.isFailed());
  EXPECT_TRUE(r3.isDone() && !r3.isFailed());
  EXPECT_TRUE(chain.idle().isDone());
}

TEST(SerialChain, CarriesValuesOfJobsThatWait) {
  SerialChain chain;
  SharedResult<int> gate;
  auto first = chain.run([gate] { return addOne(gate); });
  // This lambda is itself a coroutine, so it captures nothing: captures live in the closure, not
  // in the coroutine frame, and could be gone when it resumes.
  auto second = chain.run([]() -> QCoro::Task<QString> { co_return QStringLiteral("after"); });
  EXPECT_FALSE(second.isDone());
  gate.complete(1);
  EXPECT_EQ(first.get(), 2);
  EXPECT_EQ(second.get(), QStringLiteral("after"));
}

TEST(Timeout, YieldsNothingOnTimeOutAndLeavesTheWorkRunning) {
  FakeClock clock;
  SharedResult<int> work;
  auto waited = SharedResult<std::optional<int>>::run(withTimeout(work, 5000ms, clock));
  clock.advance(4999ms);
  EXPECT_FALSE(waited.isDone());
  // 4999 ms plus 1 ms reaches the limit exactly, and that already counts as timed out.
  clock.advance(1ms);
  ASSERT_TRUE(waited.isDone());
  EXPECT_FALSE(waited.get().has_value());
  work.complete(3);  // the work went on and finishes later, unharmed
  EXPECT_EQ(work.get(), 3);

  SharedResult<int> quick;
  auto inTime = SharedResult<std::optional<int>>::run(withTimeout(quick, 5000ms, clock));
  quick.complete(9);
  ASSERT_TRUE(inTime.isDone());
  EXPECT_EQ(inTime.get(), 9);
  // Work that ends in time must also take its timer down, or the timer would stay active on the
  // clock.
  EXPECT_EQ(clock.activeTimers(), 0);
}

TEST(FakeClock, FiresTimersInDueOrderWithTheirOwnTime) {
  FakeClock clock;
  const WallTime start = clock.now();
  std::vector<std::pair<int, long long>> fired;
  auto a = clock.createTimer();
  auto b = clock.createTimer();
  // The second argument makes the timer repeat: this one is due at 300, 600 and 900 ms, while b
  // fires once at 500.
  a->start(300ms, true, [&] { fired.push_back({1, (clock.now() - start).count() / 1000}); });
  b->start(500ms, false, [&] { fired.push_back({2, (clock.now() - start).count() / 1000}); });
  // One big step still sets now() to each timer's due time while its callback runs; otherwise
  // every entry would read 1000.
  clock.advance(1000ms);
  EXPECT_EQ(fired, (std::vector<std::pair<int, long long>>{{1, 300}, {2, 500}, {1, 600}, {1, 900}}));
  EXPECT_EQ(clock.now() - start, std::chrono::microseconds(1'000'000));
  // A repeating timer stays active until its owner destroys it; the single shot b no longer counts
  // although it still exists.
  a.reset();
  EXPECT_EQ(clock.activeTimers(), 0);
}

TEST(Coalescer, RequestsDuringARunShareOneFollowUpRun) {
  int runs = 0;
  std::vector<SharedResult<>> gates;
  Coalescer coalescer([&]() -> QCoro::Task<> {
    ++runs;
    gates.emplace_back();
    // The gate is passed as a parameter, which is copied into the coroutine frame; a capture would
    // die with this temporary lambda. The copy also stays valid when gates grows.
    return [](SharedResult<> g) -> QCoro::Task<> { co_await g; }(gates.back());
  });
  auto first = coalescer.request();
  auto second = coalescer.request();
  auto third = coalescer.request();
  EXPECT_EQ(runs, 1);
  // Both requests came during the first run, so they hold the same result, which the follow-up run
  // completes.
  EXPECT_TRUE(second == third);
  gates[0].complete();
  EXPECT_TRUE(first.isDone());
  // Ending the first run starts the follow-up inside the same complete() call.
  EXPECT_EQ(runs, 2);
  EXPECT_FALSE(second.isDone());
  gates[1].complete();
  EXPECT_TRUE(second.isDone());
  EXPECT_FALSE(coalescer.isRunning());
}

TEST(Generation, OnlyTheLatestTicketIsCurrent) {
  Generation gen;
  const auto first = gen.next();
  const auto second = gen.next();
  EXPECT_FALSE(gen.isCurrent(first));
  EXPECT_TRUE(gen.isCurrent(second));
}

TEST(State, SignalsOnlyRealChanges) {
  State<int> state(1);
  int changes = 0;
  QObject::connect(&state, &StateNotifier::changed, [&] { ++changes; });
  // Setting the value it already holds sends no signal, so only the step from 1 to 2 is counted.
  state.set(1);
  state.set(2);
  EXPECT_EQ(changes, 1);
  EXPECT_EQ(state.value(), 2);
  const auto v = AsyncValue<int>::error(QStringLiteral("x"));
  EXPECT_TRUE(v.hasError());
  EXPECT_EQ(AsyncValue<int>::data(3).value(), 3);
}

TEST(WorkerDelivery, AlwaysDeliversOnTheEventLoopInALaterTurn) {
  // The worker's value is ready before the delivery is asked for, or only
  // afterwards, from another thread: either way nothing is delivered before
  // the event loop runs, and then exactly once, on this thread.
  for (const bool endsFirst : {true, false}) {
    SCOPED_TRACE(endsFirst ? "the worker ended first" : "the worker ends later");
    QPromise<int> promise;
    QFuture<int> future = promise.future();
    promise.start();
    const auto finish = [&promise] {
      promise.addResult(7);
      promise.finish();
    };
    if (endsFirst) finish();
    int deliveries = 0;
    int value = 0;
    QThread* deliveredOn = nullptr;
    deliverOnEventLoop(future, QCoreApplication::instance(), [&](int v) {
      ++deliveries;
      value = v;
      deliveredOn = QThread::currentThread();
    });
    // After join() the result is ready, yet this thread's event loop has not turned, so the count
    // below must still be 0.
    if (!endsFirst) std::thread(finish).join();
    EXPECT_EQ(deliveries, 0);
    ASSERT_TRUE(test::waitUntil([&] { return deliveries > 0; }));
    // Gives a mistaken second delivery the chance to arrive before the count is checked.
    test::drainEvents();
    EXPECT_EQ(deliveries, 1);
    EXPECT_EQ(value, 7);
    EXPECT_EQ(deliveredOn, QThread::currentThread());
  }
}
