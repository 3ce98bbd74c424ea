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
#include "tests/support/task_runner.h"
#include "tests/support/test_env.h"

namespace zelk::host::posix {
namespace {

constexpr const char* kInsideVariable = "ZELK_TEST_IN_NETNS";

bool inside() { return qEnvironmentVariableIsSet(kInsideVariable); }

QString selfPath() { return QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath(); }

// Runs the current case again inside a new namespace; its verdict becomes
// this one's. Returns false (and skips) where that cannot be done.
void runInsideNamespace() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  const QString filter = QStringLiteral("--gtest_filter=%1.%2").arg(info->test_suite_name(), info->name());
  QProcess child;
  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  environment.insert(QString::fromLatin1(kInsideVariable), QStringLiteral("1"));
  child.setProcessEnvironment(environment);
  child.setProcessChannelMode(QProcess::MergedChannels);
  child.start(QStringLiteral("/usr/bin/unshare"),
              {QStringLiteral("-rn"), QStringLiteral("--"), selfPath(), filter});
  if (!child.waitForStarted(10000)) GTEST_SKIP() << "unshare is not available";
  ASSERT_TRUE(child.waitForFinished(50000)) << "the case did not end inside the namespace";
  const QString output = QString::fromUtf8(child.readAll());
  if (output.startsWith(QStringLiteral("unshare:")))
    GTEST_SKIP() << "namespaces refused: " << output.toStdString();
  if (output.contains(QStringLiteral("[  SKIPPED ]"))) GTEST_SKIP() << output.toStdString();
  EXPECT_EQ(child.exitCode(), 0) << output.toStdString();
}

QString ipProgram() {
  for (const char* path : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"}) {
    if (QFileInfo(QString::fromLatin1(path)).isExecutable()) return QString::fromLatin1(path);
  }
  return {};
}

// `ip` with the words given; each stays one argument.
bool ip(const QString& words) {
  QProcess process;
  process.setProcessChannelMode(QProcess::MergedChannels);
  process.start(ipProgram(), words.split(QLatin1Char(' ')));
  if (!process.waitForFinished(10000) || process.exitCode() != 0) {
    ADD_FAILURE() << "ip " << words.toStdString() << ": " << process.readAll().toStdString();
    return false;
  }
  return true;
}

QString nftListing() {
  QProcess process;
  process.start(QStringLiteral("/usr/sbin/nft"), {QStringLiteral("list"), QStringLiteral("ruleset")});
  process.waitForFinished(10000);
  return QString::fromUtf8(process.readAllStandardOutput());
}

bool nftAvailable() { return QFileInfo(QStringLiteral("/usr/sbin/nft")).isExecutable(); }

// The namespace: lo; "Zelk" standing in for the core's TUN device (a veth
// pair, which is up and running like a TUN with its core attached); an uplink
// with an internet-like address, a LAN address and the default route.
void buildNetwork() {
  ip(QStringLiteral("link set lo up"));
  ip(QStringLiteral("link add Zelk type veth peer name zelk-peer"));
  ip(QStringLiteral("addr add 198.18.0.1/30 dev Zelk"));
  ip(QStringLiteral("link set zelk-peer up"));
  ip(QStringLiteral("link set Zelk up"));
  ip(QStringLiteral("link add up0 type veth peer name up1"));
  ip(QStringLiteral("addr add 203.0.113.1/24 dev up0"));
  ip(QStringLiteral("addr add 192.168.77.1/24 dev up0"));
  ip(QStringLiteral("link set up1 up"));
  ip(QStringLiteral("link set up0 up"));
  ip(QStringLiteral("route add default via 203.0.113.254 dev up0"));
  // A known gateway: frames leave at once instead of waiting for ARP.
  ip(QStringLiteral("neigh add 203.0.113.254 lladdr 02:00:00:00:00:fe dev up0 nud permanent"));
}

// errno of sending one datagram (0 when the kernel took it): the guard's drop
// in the output hook answers EPERM at once.
int sendUdp(const char* address, bool marked) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return errno;
  if (marked) {
    const std::uint32_t mark = kCoreRoutingMark;
    if (setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark) != 0) {
      close(fd);
      return -1;
    }
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(5353);
  inet_pton(AF_INET, address, &to.sin_addr);
  const char byte = 'x';
  const ssize_t sent = sendto(fd, &byte, 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  const int error = sent < 0 ? errno : 0;
  close(fd);
  return error;
}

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
  if (!nftAvailable()) GTEST_SKIP() << "nft is not installed";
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

TEST(GuardInNamespace, KillSwitchDropsEverythingButTheCoreLoopbackAndLan) {
  if (!inside()) return runInsideNamespace();
  if (!nftAvailable()) GTEST_SKIP() << "nft is not installed";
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
  if (!nftAvailable()) GTEST_SKIP() << "nft is not installed";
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
  if (!nftAvailable()) GTEST_SKIP() << "nft is not installed";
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
