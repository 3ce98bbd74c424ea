/*
 * Drives the connection health monitor with a fake clock and scripted callbacks, then checks the
 * two pieces that judge proxy egress. In the monitor tests each advance of 30000 ms triggers a
 * check, the check throws or passes as the test dictates, and the resulting callbacks are compared
 * as an ordered list of names. The traffic tests feed pairs of counter snapshots to a tracker that
 * remembers the previous sample, so call order matters there. The last test resolves a chain of
 * proxy groups from literal JSON.
 */
#include <gtest/gtest.h>

#include "core/base/fake_clock.h"
#include "core/mihomo/connection_health_monitor.h"
#include "core/mihomo/mihomo_exceptions.h"
#include "core/mihomo/proxy_egress.h"
#include "tests/support/task_runner.h"

namespace zelk {
namespace {

// A monitor whose check fails with whatever `failure` makes, recording every
// callback in order.
struct MonitorRig {
  // The monitor gets this clock at construction, so the clock stands before it and is destroyed
  // after it.
  FakeClock clock;
  // A null exception pointer means the check passes, which is the default until a test sets
  // something else.
  std::function<std::exception_ptr()> failure = [] { return std::exception_ptr(); };
  // Takes the place of `failure` when a repair runs. Left empty, the repair changes nothing and
  // the check after it fails again.
  std::function<std::exception_ptr()> afterRecovery;
  QStringList events;
  std::unique_ptr<ConnectionHealthMonitor> monitor;

  // The callbacks capture `this`, so a rig must stay where it was built; moving it would leave
  // them pointing at the old object.
  MonitorRig() {
    ConnectionHealthMonitor::Callbacks c;
    c.check = [this]() -> QCoro::Task<> {
      events << QStringLiteral("check");
      auto e = failure();
      // Thrown inside the coroutine, the error is kept in the returned task and reaches whoever
      // awaits it.
      if (e) std::rethrow_exception(e);
      co_return;
    };
    c.recover = [this](std::exception_ptr, std::function<bool()>) -> QCoro::Task<> {
      events << QStringLiteral("recover");
      if (afterRecovery) failure = afterRecovery;
      co_return;
    };
    c.onFailure = [this](std::exception_ptr) { events << QStringLiteral("failure"); };
    c.onHealthy = [this]() { events << QStringLiteral("healthy"); };
    c.onFatal = [this](std::exception_ptr) -> QCoro::Task<> {
      events << QStringLiteral("fatal");
      co_return;
    };
    monitor = std::make_unique<ConnectionHealthMonitor>(std::move(c), clock);
  }
  // Moves one check period on, then lets queued events run so that the callbacks of that check are
  // in the list before a test reads it.
  void tick() {
    clock.advance(Millis(30000));
    test::drainEvents();
  }
};

std::exception_ptr coreGone() { return std::make_exception_ptr(ConnectionHealthException::coreExited()); }

TEST(HealthMonitorTest, LastingFailureIsReportedThenRepairedThriceThenGivenUp) {
  MonitorRig rig;
  // `afterRecovery` stays empty here, so every repair is followed by another failed check.
  rig.failure = coreGone;
  rig.monitor->start();
  rig.clock.advance(Millis(29999));
  EXPECT_TRUE(rig.events.isEmpty()) << "the first check comes one period after the start";
  // 29999 + 1 completes the first 30000 ms period. The first failure is reported without a repair.
  rig.clock.advance(Millis(1));
  EXPECT_EQ(rig.events, (QStringList{"check", "failure"}));
  // From the second failing check on, one tick holds the check, its report, the repair and an
  // immediate second check, not one a period later.
  const QStringList attempt{"check", "failure", "recover", "check", "failure"};
  for (int i = 0; i < 3; ++i) {
    rig.events.clear();
    rig.tick();
    QStringList expected = attempt;
    // The third repair's own check uses up the last attempt, so the give-up falls in the same
    // tick.
    if (i == 2) expected << "fatal";
    EXPECT_EQ(rig.events, expected) << "tick " << i + 2;
  }
  rig.events.clear();
  rig.tick();
  EXPECT_TRUE(rig.events.isEmpty()) << "no check after the give-up";
  EXPECT_FALSE(rig.monitor->isRunning());
}

TEST(HealthMonitorTest, SuccessfulRepairMakesItHealthy) {
  MonitorRig rig;
  rig.failure = coreGone;
  rig.afterRecovery = [] { return std::exception_ptr(); };
  rig.monitor->start();
  // The first tick only reports the failure; its events are cleared so that the comparison covers
  // just the repairing tick.
  rig.tick();
  rig.events.clear();
  rig.tick();
  EXPECT_EQ(rig.events, (QStringList{"check", "failure", "recover", "check", "healthy"}));
}

TEST(HealthMonitorTest, ProxyTakenOverGivesUpAtOnce) {
  MonitorRig rig;
  // This kind of failure skips both the wait for a second failure and the repairs: fatal follows
  // in the first check.
  rig.failure = [] { return std::make_exception_ptr(ConnectionHealthException::systemProxyTakenOver()); };
  rig.monitor->start();
  rig.tick();
  EXPECT_EQ(rig.events, (QStringList{"check", "failure", "fatal"}));
}

TEST(HealthMonitorTest, EgressFailuresAreToleratedForTheGracePeriod) {
  MonitorRig rig;
  rig.failure = [] { return std::make_exception_ptr(ConnectionEgressException()); };
  rig.monitor->start();
  // These checks fail at 30, 60, 90 and 120 s, so the last is only 90 s after the first and within
  // the grace.
  for (int i = 0; i < 4; ++i) rig.tick();
  EXPECT_FALSE(rig.events.contains(QStringLiteral("fatal")));
  EXPECT_FALSE(rig.events.contains(QStringLiteral("recover")));
  rig.tick();  // 120 s after the first egress failure
  EXPECT_EQ(rig.events.last(), QStringLiteral("fatal"));

  // A passed check ends the series: the grace starts over.
  MonitorRig again;
  bool fail = true;
  // Reads `fail` by reference at each check, so flipping the flag takes effect at the next tick.
  again.failure = [&] { return fail ? std::make_exception_ptr(ConnectionEgressException()) : std::exception_ptr(); };
  again.monitor->start();
  for (int i = 0; i < 3; ++i) again.tick();
  fail = false;
  again.tick();
  fail = true;
  // Failures at 150 to 240 s span 90 s. Counted from the very first failure at 30 s they would
  // span 210 s and end in fatal.
  for (int i = 0; i < 4; ++i) again.tick();
  EXPECT_FALSE(again.events.contains(QStringLiteral("fatal")));
}

TEST(HealthMonitorTest, StopSilencesACheckInFlight) {
  FakeClock clock;
  SharedResult<> gate;
  QStringList events;
  ConnectionHealthMonitor::Callbacks c;
  c.check = [&]() -> QCoro::Task<> {
    // Holds the check open until the test completes the gate, so that `stop` arrives in the middle
    // of it.
    co_await gate;
    throw ConnectionHealthException::coreExited();
  };
  c.recover = [](std::exception_ptr, std::function<bool()>) -> QCoro::Task<> { co_return; };
  c.onFailure = [&](std::exception_ptr) { events << QStringLiteral("failure"); };
  c.onHealthy = [&]() { events << QStringLiteral("healthy"); };
  c.onFatal = [&](std::exception_ptr) -> QCoro::Task<> { co_return; };
  ConnectionHealthMonitor monitor(std::move(c), clock);
  monitor.start();
  clock.advance(Millis(30000));
  auto stopped = SharedResult<>::run(monitor.stop());
  EXPECT_FALSE(stopped.isDone()) << "stop waits for the run in flight";
  // The check now throws, but the stop has already been asked for, so the error must not come out
  // as a failure event.
  gate.complete();
  EXPECT_TRUE(test::settle(stopped));
  EXPECT_TRUE(events.isEmpty());
}

// Sets only the fields the traffic tests vary; the others keep their defaults.
ProxyEgressTarget target(const QString& finalOutbound, const QString& chain = QStringLiteral("Proxy|A")) {
  ProxyEgressTarget t;
  t.selectedGroup = QStringLiteral("Proxy");
  t.chainKey = chain;
  t.finalOutbound = finalOutbound;
  return t;
}

nlohmann::ordered_json snapshot(long long download, const char* session = "s1", int version = 1,
                                const char* outbound = "A") {
  nlohmann::ordered_json s;
  // The doubled braces count: nlohmann reads a list as an object only if each element is a pair
  // that starts with a string.
  s["zelkTraffic"] = {{"version", version}, {"session", session}, {"outbounds", {{outbound, {{"upload", 0}, {"download", download}}}}}};
  return s;
}

TEST(ProxyTrafficActivityTest, GrowingCounterWithinTheWindowIsEvidence) {
  const Millis window(60000);
  struct Row {
    const char* name;
    nlohmann::ordered_json second;
    ProxyEgressTarget secondTarget;
    Millis gap;
    bool proven;
  } rows[] = {
      {"growing counter", snapshot(200), target("A"), Millis(30000), true},
      {"same counter", snapshot(100), target("A"), Millis(30000), false},
      {"61 s apart", snapshot(200), target("A"), Millis(61000), false},
      {"other session", snapshot(200, "s2"), target("A"), Millis(30000), false},
      {"other chain", snapshot(200), target("A", "Proxy|Auto|A"), Millis(30000), false},
      {"version 2", snapshot(200, "s1", 2), target("A"), Millis(30000), false},
      {"empty session", snapshot(200, ""), target("A"), Millis(30000), false},
      {"final DIRECT", snapshot(200, "s1", 1, "DIRECT"), target("DIRECT"), Millis(30000), false},
      {"final REJECT-DROP", snapshot(200, "s1", 1, "REJECT-DROP"), target("REJECT-DROP"), Millis(30000), false},
  };
  for (const auto& row : rows) {
    ProxyTrafficActivity activity;
    EXPECT_FALSE(activity.observe(snapshot(100), target("A"), Millis(1000), window)) << "first sample only arms";
    // The second sample comes at 1000 ms plus the gap, so 31000 ms in most rows and 62000 ms in
    // the one that overruns the 60000 ms window.
    EXPECT_EQ(activity.observe(row.second, row.secondTarget, Millis(1000) + row.gap, window), row.proven) << row.name;
  }
  // A text counter is no evidence and clears the tracker.
  ProxyTrafficActivity activity;
  activity.observe(snapshot(100), target("A"), Millis(0), window);
  auto broken = snapshot(0);
  // Read as a number, "300" would be growth over 100, so only its type can rule it out.
  broken["zelkTraffic"]["outbounds"]["A"]["download"] = "300";
  EXPECT_FALSE(activity.observe(broken, target("A"), Millis(1000), window));
  // Against the kept sample of 100, 2 s earlier, 300 would be evidence; false shows that sample is
  // gone.
  EXPECT_FALSE(activity.observe(snapshot(300), target("A"), Millis(2000), window)) << "tracker was cleared";
  // The 61 s sample arms the tracker for the next one.
  ProxyTrafficActivity late;
  late.observe(snapshot(100), target("A"), Millis(0), window);
  late.observe(snapshot(200), target("A"), Millis(61000), window);
  // Growth from 200 to 300 within 1 s. Measured from the first sample it would be 62 s and outside
  // the window.
  EXPECT_TRUE(late.observe(snapshot(300), target("A"), Millis(62000), window));
}

TEST(ProxyEgressTargetTest, WalksTheChainToTheFinalOutbound) {
  const auto config = nlohmann::ordered_json::parse(R"({"proxy-groups":[
      {"name":"Proxy","type":"select","proxies":["Auto","B"]},
      {"name":"Auto","type":"url-test","url":"http://127.0.0.1:9/g","proxies":["A","B"]}]})");
  const auto proxies = nlohmann::ordered_json::parse(
      R"({"Proxy":{"now":"Auto"},"Auto":{"now":"A"},"A":{"type":"Socks5"},"Loop":{"now":"Proxy"}})");
  // The walk goes from Proxy to Auto to A and ends there, because A has no "now". The last
  // argument is the probe URL to fall back on.
  const auto t = ProxyEgressTarget::resolve(config, {{"Proxy", "Auto"}}, proxies, QStringLiteral("http://default"));
  EXPECT_EQ(t.chainKey, QStringLiteral("Proxy|Auto|A"));
  EXPECT_EQ(t.finalOutbound, QStringLiteral("A"));
  EXPECT_EQ(t.automaticGroup, QStringLiteral("Auto"));
  EXPECT_EQ(t.probeUrl, QStringLiteral("http://127.0.0.1:9/g"));
  EXPECT_EQ(t.members, (QStringList{"A", "B"}));

  // A loop stops at the first name seen again.
  const auto loop = ProxyEgressTarget::resolve(config, {{"Proxy", "Loop"}}, proxies, QStringLiteral("http://default"));
  EXPECT_EQ(loop.chainKey, QStringLiteral("Proxy|Loop"));
  EXPECT_EQ(loop.probeUrl, QStringLiteral("http://default"));
}

}  // namespace
}  // namespace zelk
