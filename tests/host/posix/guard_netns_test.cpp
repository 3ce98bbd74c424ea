// The guard and the readiness check against a real kernel: each case runs
// again inside a fresh user and network namespace of its own (unshare -rn),
// where it may change interfaces, routes and nftables without touching the
// machine. Where namespaces are refused, or nft is missing, the cases skip.
#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <signal.h>

#include <fcntl.h>
#include <cerrno>

#include <QFileInfo>
#include <QProcess>

#include <gtest/gtest.h>

#include "engine/core_routing_mark.h"
#include "host/posix/linux_udp_guard.h"
#include "tests/support/ci_skips.h"
#include "tests/support/network_namespace.h"
#include "tests/support/task_runner.h"
#include "tests/support/test_env.h"

namespace zelk::host::posix {
namespace {

using test::buildNetwork;
using test::inside;
using test::ip;
using test::nftAvailable;
using test::nftListing;
using test::runInsideNamespace;
using test::sendUdp;

// Whether a TCP SYN to `address` leaves by the uplink. A dropped SYN gives
// no error (TCP just retries), so the uplink's frames are watched: a marked
// UDP datagram sent after the SYN always passes, and once it shows, the SYN
// has either shown before it or never will.
bool tcpSynLeaves(const char* address, bool marked) {
  // Only taps for every protocol see outgoing frames.
  const int tap = socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(ETH_P_ALL));
  EXPECT_GE(tap, 0);
  sockaddr_ll link{};
  link.sll_family = AF_PACKET;
  link.sll_protocol = htons(ETH_P_ALL);
  link.sll_ifindex = int(if_nametoindex("up0"));
  EXPECT_EQ(bind(tap, reinterpret_cast<sockaddr*>(&link), sizeof link), 0);

  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (marked) {
    const std::uint32_t mark = kCoreRoutingMark;
    setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark);
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(443);
  inet_pton(AF_INET, address, &to.sin_addr);
  connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
  EXPECT_EQ(sendUdp(address, true), 0);

  bool syn = false;
  for (;;) {
    pollfd wait{tap, POLLIN, 0};
    // Bounds a broken test only: the sentinel is already on its way.
    if (poll(&wait, 1, 5000) != 1) {
      ADD_FAILURE() << "the sentinel datagram never showed";
      break;
    }
    std::uint8_t frame[2048];
    const ssize_t n = recv(tap, frame, sizeof frame, 0);
    if (n < 28 || (frame[0] >> 4) != 4) continue;  // IPv4 only
    const std::size_t header = std::size_t(frame[0] & 0x0f) * 4;
    const std::uint8_t protocol = frame[9];
    const unsigned port = (unsigned(frame[header + 2]) << 8) | frame[header + 3];
    if (protocol == IPPROTO_TCP && port == 443) syn = true;
    if (protocol == IPPROTO_UDP && port == 5353) break;
  }
  close(fd);
  close(tap);
  return syn;
}

std::unique_ptr<LinuxUdpGuard> realGuard() {
  LinuxUdpGuard::Options options;
  options.markerPath = test::sandboxRoot() + QStringLiteral("/zelk_guard.active");
  // Root inside the namespace: the helper runs as it would after pkexec.
  options.helperCommand = [] {
    return systemGuardHelperCommand(test::binDir() + QStringLiteral("/zelk-guard-helper"));
  };
  return std::make_unique<LinuxUdpGuard>(std::move(options));
}

std::optional<std::string> enableNow(LinuxUdpGuard& guard, const std::string& device, bool blockAll) {
  std::optional<std::optional<std::string>> outcome;
  guard.enableAsync("/core", device, blockAll, [&outcome](std::optional<std::string> f) { outcome = f; });
  EXPECT_TRUE(test::waitUntil([&] { return outcome.has_value(); }));
  return outcome.value_or(std::string("no answer"));
}

void disableNow(LinuxUdpGuard& guard) {
  bool done = false;
  guard.disableAsync([&done] { done = true; });
  EXPECT_TRUE(test::waitUntil([&] { return done; }));
}

TEST(GuardInNamespace, UdpGuardDropsOnlyUnmarkedUdpToTheInternet) {
  if (!inside()) return runInsideNamespace();
  if (!nftAvailable()) ZELK_SKIP_OR_FAIL_IN_CI("nft is not installed");
  buildNetwork();
  ip(QStringLiteral("route add 8.8.8.8/32 dev Zelk"));
  ASSERT_EQ(sendUdp("198.51.100.9", false), 0) << "no guard yet";

  auto guard = realGuard();
  ASSERT_EQ(enableNow(*guard, "Zelk", false), std::nullopt);
  EXPECT_EQ(sendUdp("198.51.100.9", false), EPERM) << "unmarked UDP by the uplink";
  EXPECT_EQ(sendUdp("198.51.100.9", true), 0) << "the core's own packets";
  EXPECT_EQ(sendUdp("192.168.77.9", false), 0) << "LAN";
  EXPECT_EQ(sendUdp("127.0.0.1", false), 0) << "loopback";
  EXPECT_EQ(sendUdp("224.0.0.251", false), 0) << "multicast";
  EXPECT_EQ(sendUdp("8.8.8.8", false), 0) << "through the TUN";
  EXPECT_TRUE(tcpSynLeaves("198.51.100.9", false)) << "TCP is untouched";

  // A second enable while one is on, after the table was edited by hand:
  // the table becomes ours again, whole.
  QProcess edit;
  edit.start(QStringLiteral("/usr/sbin/nft"),
             {QStringLiteral("insert"), QStringLiteral("rule"), QStringLiteral("inet"),
              QStringLiteral("zelk_guard"), QStringLiteral("udp_guard"), QStringLiteral("accept")});
  ASSERT_TRUE(edit.waitForFinished(10000));
  ASSERT_EQ(edit.exitCode(), 0);
  EXPECT_EQ(sendUdp("198.51.100.9", false), 0) << "the edit opened the guard";
  ASSERT_EQ(enableNow(*guard, "Zelk", false), std::nullopt);
  EXPECT_EQ(sendUdp("198.51.100.9", false), EPERM);

  // A device name nft would choke on leaves the guard as it was.
  EXPECT_EQ(enableNow(*guard, "Ze\"lk", false), std::string(kGuardDeviceMessage));
  EXPECT_EQ(sendUdp("198.51.100.9", false), EPERM);

  disableNow(*guard);
  EXPECT_FALSE(nftListing().contains(QStringLiteral("zelk_guard")));
  EXPECT_EQ(sendUdp("198.51.100.9", false), 0);
  disableNow(*guard);  // none left: still fine
}

TEST(GuardInNamespace, SharingCorePassesOnlyWhileSharingIsOn) {
  if (!inside()) return runInsideNamespace();
  if (!nftAvailable()) ZELK_SKIP_OR_FAIL_IN_CI("nft is not installed");
  buildNetwork();
  auto guard = realGuard();
  const auto setSharing = [&guard](const std::string& path) {
    std::optional<std::uint32_t> code;
    guard->setSharingHelperAsync(path, [&code](std::uint32_t c) { code = c; });
    EXPECT_TRUE(test::waitUntil([&] { return code.has_value(); }));
    return code.value_or(1u);
  };
  ASSERT_EQ(setSharing("/opt/zelk/zelk-share"), 0u) << "remembered while off";
  for (const bool blockAll : {false, true}) {
    SCOPED_TRACE(blockAll ? "kill switch" : "UDP guard");
    ASSERT_EQ(enableNow(*guard, "Zelk", blockAll), std::nullopt);
    EXPECT_EQ(test::sendUdpMarked("198.51.100.9", kSharingRoutingMark), 0) << "the sharing core's packets";
    EXPECT_EQ(test::sendUdpMarked("198.51.100.9", kSharingRoutingMark + 1), EPERM) << "another mark";
    EXPECT_EQ(sendUdp("198.51.100.9", false), EPERM);
    // Sharing off while the guard is on: the permit goes at once.
    ASSERT_EQ(setSharing(""), 0u);
    EXPECT_EQ(test::sendUdpMarked("198.51.100.9", kSharingRoutingMark), EPERM);
    EXPECT_EQ(sendUdp("198.51.100.9", true), 0) << "the core still passes";
    ASSERT_EQ(setSharing("/opt/zelk/zelk-share"), 0u);
    EXPECT_EQ(test::sendUdpMarked("198.51.100.9", kSharingRoutingMark), 0);
  }
  disableNow(*guard);
  EXPECT_FALSE(nftListing().contains(QStringLiteral("zelk_guard")));
}

TEST(GuardInNamespace, KillSwitchDropsEverythingButTheCoreLoopbackAndLan) {
  if (!inside()) return runInsideNamespace();
  if (!nftAvailable()) ZELK_SKIP_OR_FAIL_IN_CI("nft is not installed");
  buildNetwork();
  auto guard = realGuard();
  ASSERT_EQ(enableNow(*guard, "", true), std::nullopt);
  EXPECT_TRUE(nftListing().contains(QStringLiteral("chain kill_switch")));
  EXPECT_FALSE(tcpSynLeaves("198.51.100.9", false));
  EXPECT_EQ(sendUdp("198.51.100.9", false), EPERM);
  EXPECT_TRUE(tcpSynLeaves("198.51.100.9", true)) << "the core's own connection";
  EXPECT_EQ(sendUdp("127.0.0.1", false), 0);
  EXPECT_EQ(sendUdp("192.168.77.9", false), 0);

  // Switching to the UDP guard is one transaction: no moment without a guard.
  ASSERT_EQ(enableNow(*guard, "Zelk", false), std::nullopt);
  EXPECT_FALSE(nftListing().contains(QStringLiteral("kill_switch")));
  EXPECT_TRUE(tcpSynLeaves("198.51.100.9", false));
  EXPECT_EQ(sendUdp("198.51.100.9", false), EPERM);
}

TEST(GuardInNamespace, StaleTableIsRemovedByTheNextStart) {
  if (!inside()) return runInsideNamespace();
  if (!nftAvailable()) ZELK_SKIP_OR_FAIL_IN_CI("nft is not installed");
  buildNetwork();
  {
    auto crashed = realGuard();
    ASSERT_EQ(enableNow(*crashed, "", true), std::nullopt);
  }
  ASSERT_TRUE(nftListing().contains(QStringLiteral("zelk_guard"))) << "the table outlives its program";
  auto next = realGuard();
  std::optional<std::optional<std::string>> recovered;
  next->recoverStaleGuard([&](std::optional<std::string> f) { recovered = f; });
  ASSERT_TRUE(test::waitUntil([&] { return recovered.has_value(); }));
  EXPECT_EQ(*recovered, std::nullopt);
  EXPECT_FALSE(nftListing().contains(QStringLiteral("zelk_guard")));
  EXPECT_TRUE(tcpSynLeaves("198.51.100.9", false));
}

TEST(GuardInNamespace, HelperKilledBetweenCallsIsReplaced) {
  if (!inside()) return runInsideNamespace();
  if (!nftAvailable()) ZELK_SKIP_OR_FAIL_IN_CI("nft is not installed");
  buildNetwork();
  auto guard = realGuard();
  ASSERT_EQ(enableNow(*guard, "Zelk", false), std::nullopt);
  const qint64 helper = guard->helperProcessId();
  ASSERT_GT(helper, 0);
  ::kill(pid_t(helper), SIGKILL);
  ASSERT_TRUE(test::waitUntil([&] { return !guard->helperRunning(); }));
  EXPECT_EQ(sendUdp("198.51.100.9", false), EPERM) << "the table stays whole without its helper";
  disableNow(*guard);
  EXPECT_FALSE(nftListing().contains(QStringLiteral("zelk_guard")));
}

TEST(ReadinessInNamespace, PolicyRoutingThroughTheTunReadsReady) {
  if (!inside()) return runInsideNamespace();
  buildNetwork();
  LinuxUdpGuard guard;
  EXPECT_FALSE(guard.isTunReady("Zelk")) << "main table: the uplink";
  // As the core's auto-route does: a table of its own and a rule to it.
  ip(QStringLiteral("route add default dev Zelk table 2022"));
  EXPECT_FALSE(guard.isTunReady("Zelk")) << "the table alone is not used";
  ip(QStringLiteral("rule add to 8.8.8.8 lookup 2022 priority 9000"));
  EXPECT_TRUE(guard.isTunReady("Zelk"));
  EXPECT_FALSE(guard.isTunReady("up1")) << "another device";
  ip(QStringLiteral("link set Zelk down"));
  EXPECT_FALSE(guard.isTunReady("Zelk")) << "down";
  ip(QStringLiteral("link set Zelk up"));
  ip(QStringLiteral("route add default dev Zelk table 2022"));  // the link going down dropped it
  EXPECT_TRUE(guard.isTunReady("Zelk"));
  ip(QStringLiteral("rule del to 8.8.8.8 lookup 2022 priority 9000"));
  EXPECT_FALSE(guard.isTunReady("Zelk")) << "without the rule";
}

}  // namespace
}  // namespace zelk::host::posix
