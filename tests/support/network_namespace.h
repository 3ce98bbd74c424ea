#pragma once

// Cases that change interfaces, routes and firewall rules run again inside a
// fresh user and network namespace of their own (unshare -rn), so they never
// touch the machine. Where namespaces are refused the case skips.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>

#include <gtest/gtest.h>

#include "engine/core_routing_mark.h"
#include "tests/support/ci_skips.h"
#include "tests/support/task_runner.h"

namespace zelk::test {

inline constexpr const char* kInsideVariable = "ZELK_TEST_IN_NETNS";

inline bool inside() { return qEnvironmentVariableIsSet(kInsideVariable); }

inline QString selfPath() { return QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath(); }

// Runs the current case again inside a new namespace; its verdict becomes
// this one's. Returns false (and skips) where that cannot be done. `also`
// names more namespaces of unshare(1) ("--mount", "--uts"), for a case that
// mounts its own /etc/hosts or names its own host.
inline void runInsideNamespace(const QStringList& also = {}) {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  const QString filter = QStringLiteral("--gtest_filter=%1.%2").arg(info->test_suite_name(), info->name());
  QProcess child;
  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  environment.insert(QString::fromLatin1(kInsideVariable), QStringLiteral("1"));
  child.setProcessEnvironment(environment);
  child.setProcessChannelMode(QProcess::MergedChannels);
  child.start(QStringLiteral("/usr/bin/unshare"), QStringList{QStringLiteral("-rn")} + also +
                                                      QStringList{QStringLiteral("--"), selfPath(), filter});
  if (!child.waitForStarted(10000)) ZELK_SKIP_OR_FAIL_IN_CI("unshare is not available");
  // Longer than any one wait of the case inside, so its own failure shows.
  if (!child.waitForFinished(2 * kTestWaitLimitMs)) {
    child.kill();
    child.waitForFinished();
    FAIL() << "the case did not end inside the namespace:\n" << child.readAll().toStdString();
  }
  const QString output = QString::fromUtf8(child.readAll());
  if (output.startsWith(QStringLiteral("unshare:")))
    ZELK_SKIP_OR_FAIL_IN_CI("namespaces refused: " + output.toStdString());
  if (output.contains(QStringLiteral("[  SKIPPED ]"))) GTEST_SKIP() << output.toStdString();
  EXPECT_EQ(child.exitCode(), 0) << output.toStdString();
}

inline QString ipProgram() {
  for (const char* path : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"}) {
    if (QFileInfo(QString::fromLatin1(path)).isExecutable()) return QString::fromLatin1(path);
  }
  return {};
}

// `ip` with the words given; each stays one argument.
inline bool ip(const QString& words) {
  QProcess process;
  process.setProcessChannelMode(QProcess::MergedChannels);
  process.start(ipProgram(), words.split(QLatin1Char(' ')));
  if (!process.waitForFinished(10000) || process.exitCode() != 0) {
    ADD_FAILURE() << "ip " << words.toStdString() << ": " << process.readAll().toStdString();
    return false;
  }
  return true;
}

inline QString nftListing() {
  QProcess process;
  process.start(QStringLiteral("/usr/sbin/nft"), {QStringLiteral("list"), QStringLiteral("ruleset")});
  process.waitForFinished(10000);
  return QString::fromUtf8(process.readAllStandardOutput());
}

inline bool nftAvailable() { return QFileInfo(QStringLiteral("/usr/sbin/nft")).isExecutable(); }

// The namespace: lo; "Zelk" standing in for the core's TUN device (a veth
// pair, which is up and running like a TUN with its core attached); an uplink
// with an internet-like address, a LAN address and the default route.
inline void buildNetwork() {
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
// `mark` 0 sends unmarked.
inline int sendUdpMarked(const char* address, std::uint32_t mark) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return errno;
  if (mark != 0) {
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

// Unmarked, or with the core's mark.
inline int sendUdp(const char* address, bool marked) {
  return sendUdpMarked(address, marked ? kCoreRoutingMark : 0);
}

}  // namespace zelk::test
