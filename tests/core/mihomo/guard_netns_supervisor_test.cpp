// The supervisor with the real Linux guard, inside a network namespace of its
// own: the kill switch holds through a restart of the core with no moment in
// which an unmarked datagram gets out.
#include <QTimer>

#include "host/posix/linux_udp_guard.h"
#include "tests/core/mihomo/core_process_fixture.h"
#include "tests/support/ci_skips.h"
#include "tests/support/network_namespace.h"
#include "tests/support/test_env.h"

namespace zelk::test {
namespace {

// The supervisor's guard client straight onto the host's guard (the channel
// between them has its own tests).
class DirectHostGuard final : public TunGuardClient {
 public:
  explicit DirectHostGuard(host::posix::LinuxUdpGuard& guard) : m_guard(guard) {}
  QCoro::Task<> protectAll(QString path, QString device) override {
    // The true argument is blockAll, the one difference from enable(path, device) below. Both
    // share the private overload and wait for its result.
    SharedResult<> done = enable(path, device, true);
    co_await done;
  }
  QCoro::Task<> enable(QString path, QString device) override {
    SharedResult<> done = enable(path, device, false);
    co_await done;
  }
  QCoro::Task<> disable() override {
    SharedResult<> done;
    // The callback holds its own copy of done, which shares the result with the one awaited below,
    // so completing the copy resumes this coroutine.
    m_guard.disableAsync([done]() mutable { done.complete(); });
    co_await done;
  }
  QCoro::Task<bool> isTunReady(QString device) override {
    const bool ready = m_guard.isTunReady(device.toStdString());
    co_return ready;
  }

 private:
  // Turns the guard's callback into an awaitable result. An empty optional completes it. A text
  // becomes a std::runtime_error that is rethrown where the caller awaits, so a guard failure
  // travels up into the bridge's start.
  SharedResult<> enable(const QString& path, const QString& device, bool blockAll) {
    SharedResult<> done;
    m_guard.enableAsync(path.toStdString(), device.toStdString(), blockAll,
                        [done](std::optional<std::string> failure) mutable {
                          if (failure) {
                            done.fail(std::make_exception_ptr(std::runtime_error(*failure)));
                          } else {
                            done.complete();
                          }
                        });
    return done;
  }
  // Not owned: the guard must outlive the bridge that holds this client, which is why both tests
  // reset the bridge before hostGuard leaves scope.
  host::posix::LinuxUdpGuard& m_guard;
};

class SupervisorGuardInNamespace : public CoreProcessTest {
 protected:
  // The supervisor over our core with `hostGuard` as its guard and the kill switch on.
  void makeGuardedBridge(host::posix::LinuxUdpGuard& hostGuard) {
    // The fixture's own guard is dropped, since this bridge gets a DirectHostGuard instead.
    guard.reset();
    killSwitch = true;
    MihomoBridge::Dependencies deps;
    deps.api = api.get();
    // Reads the fixture's flag at each call instead of copying it, so a test can flip the switch
    // while the bridge is running.
    deps.killSwitch = [this] { return killSwitch; };
    deps.log = [](LogLevel, const QString&, const QString&) {};
    deps.disableSystemProxy = []() -> QCoro::Task<> { co_return; };
    deps.tunGuard = std::make_shared<DirectHostGuard>(hostGuard);
    deps.runtime.dataFolder = data.filePath(QStringLiteral("mihomo"));
    deps.runtime.shippedDataRoots = {data.filePath(QStringLiteral("none"))};
    deps.probeUrl = [url = probe.origin() + QStringLiteral("/generate_204")] { return url; };
    bridge = std::make_unique<MihomoBridge>(std::move(deps));
  }
};

TEST_F(SupervisorGuardInNamespace, KillSwitchHoldsThroughARestart) {
  // Outside the namespace the test does nothing but hand over to runInsideNamespace(); the steps
  // below need inside() to hold.
  if (!inside()) return runInsideNamespace();
  if (!nftAvailable()) ZELK_SKIP_OR_FAIL_IN_CI("nft is not installed");
  buildNetwork();
  host::posix::LinuxUdpGuard::Options options;
  options.markerPath = sandboxRoot() + QStringLiteral("/zelk_guard.active");
  options.helperCommand = [] {
    return host::posix::systemGuardHelperCommand(binDir() + QStringLiteral("/zelk-guard-helper"));
  };
  host::posix::LinuxUdpGuard hostGuard(std::move(options));
  makeGuardedBridge(hostGuard);

  await(bridge->start(config()), 20000);
  ASSERT_EQ(sendUdp("198.51.100.9", false), EPERM) << "the kill switch is on";

  // An unmarked sender keeps trying while the core restarts.
  int attempts = 0;
  int leaked = 0;
  QTimer sender;
  // sendUdp gives 0 when the datagram went out and an errno value such as EPERM when it was
  // refused, so a zero here is a leak.
  QObject::connect(&sender, &QTimer::timeout, [&] {
    ++attempts;
    if (sendUdp("198.51.100.9", false) == 0) ++leaked;
  });
  // A zero interval fires on each pass of the event loop, which await keeps turning, so attempts
  // are spread over the whole restart.
  sender.start(0);
  await(bridge->restart(config()), 25000);
  sender.stop();
  // Without at least one attempt, a leak count of zero would prove nothing.
  EXPECT_GT(attempts, 0);
  EXPECT_EQ(leaked, 0) << "datagrams got out during the restart";
  EXPECT_TRUE(nftListing().contains(QStringLiteral("chain kill_switch")));

  // Cleared before stop(), because the bridge asks for the switch through deps.killSwitch and the
  // checks below expect the guard to be gone.
  killSwitch = false;
  await(bridge->stop(), 15000);
  EXPECT_FALSE(nftListing().contains(QStringLiteral("zelk_guard"))) << "stop lifts the guard";
  EXPECT_EQ(sendUdp("198.51.100.9", false), 0);
  bridge.reset();  // before the guard it uses
}

TEST_F(SupervisorGuardInNamespace, GuardFailureIsAStartError) {
  if (!inside()) return runInsideNamespace();
  buildNetwork();
  host::posix::LinuxUdpGuard::Options options;
  options.markerPath = sandboxRoot() + QStringLiteral("/zelk_guard.active");
  options.helperCommand = [] {
    // No program and no arguments, just the message, so the guard has nothing to run and must
    // report this text as its failure.
    return host::posix::GuardHelperCommand{{}, {}, QString::fromLatin1(host::posix::kPkexecMissingMessage)};
  };
  host::posix::LinuxUdpGuard hostGuard(std::move(options));
  makeGuardedBridge(hostGuard);
  // The message passes from the guard's callback through DirectHostGuard's runtime_error to
  // start(), which has to throw it and also keep it in the bridge's state.
  EXPECT_THROW(await(bridge->start(config()), 20000), std::exception);
  EXPECT_EQ(bridge->state().value().status, MihomoStatus::error);
  EXPECT_TRUE(bridge->state().value().errorMessage.value_or(QString()).contains(
      QString::fromLatin1(host::posix::kPkexecMissingMessage)));
  EXPECT_FALSE(bridge->runtime().isRunning()) << "no core without its guard";
  bridge.reset();  // before the guard it uses
}

}  // namespace
}  // namespace zelk::test
